import QtQuick
import Qt5Compat.GraphicalEffects
import Kelvra.Theme

// The blurred part of the backdrop under a glass panel, clipped to the panel's rounded shape.
Item {
    id: frost

    property Item backdrop: null
    property real borderRadius: 0
    property real blurRadius: 40

    layer.enabled: true
    layer.effect: OpacityMask {
        maskSource: Rectangle {
            width: frost.width
            height: frost.height
            radius: frost.borderRadius
        }
    }

    ShaderEffectSource {
        id: backdropSlice
        anchors.fill: parent
        sourceItem: frost.backdrop
        live: false
        recursive: false
        visible: false
        sourceRect: frost.backdrop ? frost.mapToItem(frost.backdrop, 0, 0, frost.width, frost.height) : Qt.rect(0, 0, 0, 0)
    }

    FastBlur {
        anchors.fill: parent
        source: backdropSlice
        radius: frost.blurRadius
    }

    // The slice is taken once; it is taken again when the theme changes or the backdrop repaints.
    Connections {
        target: Theme
        function onTokensChanged() { backdropSlice.scheduleUpdate() }
    }
    Connections {
        target: frost.backdrop
        ignoreUnknownSignals: true
        function onRepainted() { backdropSlice.scheduleUpdate() }
    }
}
