import QtQuick
import Kelvra.Theme

// A text-only button in the accent colour.
Item {
    id: button

    property string text
    property color textColor: Theme.accent
    signal clicked

    implicitWidth: label.implicitWidth + 24
    implicitHeight: 40
    opacity: enabled ? 1 : 0.5

    Text {
        id: label
        anchors.centerIn: parent
        text: button.text
        color: button.textColor
        font.pixelSize: Theme.text.bodyMedium.size
        font.weight: Theme.text.bodyMedium.weight
    }
    MouseArea {
        anchors.fill: parent
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
