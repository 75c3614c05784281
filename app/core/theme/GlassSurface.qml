import QtQuick
import Qt5Compat.GraphicalEffects
import Kelvra.Theme

// A translucent panel. With a backdrop (the page background behind it), the part of the
// backdrop under the panel is blurred before the fill is laid over it.
Item {
    id: root

    default property alias content: inner.data
    property real borderRadius: 20
    property real padding: 0
    property bool bordered: true
    // "solid" draws the border in the glass edge colour, "dashed" in the outline colour.
    property string borderStyle: "solid"
    property Item backdrop: null
    property real blurRadius: 40
    property alias fillColor: fill.color

    Item {
        id: frost
        anchors.fill: parent
        visible: root.backdrop !== null && root.width > 0 && root.height > 0
        layer.enabled: visible
        layer.effect: OpacityMask {
            maskSource: Rectangle {
                width: frost.width
                height: frost.height
                radius: root.borderRadius
            }
        }

        ShaderEffectSource {
            id: backdropSlice
            anchors.fill: parent
            sourceItem: root.backdrop
            live: false
            recursive: false
            visible: false
            sourceRect: root.backdrop ? root.mapToItem(root.backdrop, 0, 0, root.width, root.height) : Qt.rect(0, 0, 0, 0)
        }

        // The snapshot is still: taken again when the theme changes the backdrop's colours.
        Connections {
            target: Theme
            function onTokensChanged() { backdropSlice.scheduleUpdate() }
        }

        FastBlur {
            anchors.fill: parent
            source: backdropSlice
            radius: root.blurRadius
        }
    }

    Rectangle {
        id: fill
        objectName: "glassFill"
        anchors.fill: parent
        radius: root.borderRadius
        color: Theme.glassFillDrawn
        border.width: root.bordered ? 1 : 0
        border.color: root.borderStyle === "dashed" ? Theme.outline : Theme.glassEdge
    }

    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: root.padding
    }
}
