import QtQuick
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

    // Blurring takes shaders: the software renderer draws the fill alone, and nothing of the
    // blur is made there.
    Loader {
        id: frost
        anchors.fill: parent
        active: root.backdrop !== null && root.width > 0 && root.height > 0
            && GraphicsInfo.api !== GraphicsInfo.Software && GraphicsInfo.api !== GraphicsInfo.Unknown
        // Its own file, so that the blur's module loads only where it is used.
        source: active ? "GlassFrost.qml" : ""
        onLoaded: {
            item.backdrop = Qt.binding(() => root.backdrop)
            item.borderRadius = Qt.binding(() => root.borderRadius)
            item.blurRadius = Qt.binding(() => root.blurRadius)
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
