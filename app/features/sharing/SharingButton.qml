import QtQuick
import Kelvra.Theme

// A wide button: filled in the accent colour, or outlined.
Item {
    id: button

    property string text
    property bool filled: true
    signal clicked

    implicitHeight: 48
    implicitWidth: Math.max(120, label.implicitWidth + 32)
    opacity: enabled ? 1 : 0.45

    Rectangle {
        anchors.fill: parent
        radius: 14
        color: button.filled ? Theme.accent : "transparent"
        border.width: button.filled ? 0 : 1.5
        border.color: Theme.accent
    }
    Text {
        id: label
        anchors.centerIn: parent
        text: button.text
        color: button.filled ? Theme.onAccent : Theme.accent
        font.pixelSize: Theme.text.titleSmall.size
        font.weight: Theme.text.titleSmall.weight
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
