import QtQuick
import QtQuick.Layouts
import Kelvra.Theme

// A screen's title with the way back.
RowLayout {
    id: header

    property string title
    signal back

    spacing: 8

    Text {
        objectName: "back"
        text: "‹"
        font.pixelSize: 32
        color: Theme.textPrimary
        MouseArea {
            anchors.fill: parent
            anchors.margins: -8
            cursorShape: Qt.PointingHandCursor
            onClicked: header.back()
        }
    }
    Text {
        objectName: "title"
        Layout.fillWidth: true
        text: header.title
        elide: Text.ElideRight
        color: Theme.textPrimary
        font.pixelSize: Theme.text.titleLarge.size
        font.weight: Theme.text.titleLarge.weight
    }
}
