import QtQuick
import QtQuick.Controls
import Kelvra.Theme

// A full-width button filled with the accent colour; busy, it shows a small progress indicator
// in place of its text.
Item {
    id: button

    property string text
    property bool busy: false
    signal clicked

    implicitHeight: 48
    opacity: enabled ? 1 : 0.5

    Rectangle {
        anchors.fill: parent
        radius: 14
        color: Theme.accent
    }
    Text {
        anchors.centerIn: parent
        visible: !button.busy
        text: button.text
        color: Theme.onAccent
        font.pixelSize: Theme.text.titleSmall.size
        font.weight: Theme.text.titleSmall.weight
    }
    BusyIndicator {
        anchors.centerIn: parent
        height: parent.height * 0.6
        width: height
        running: button.busy
        visible: running
    }
    MouseArea {
        anchors.fill: parent
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
