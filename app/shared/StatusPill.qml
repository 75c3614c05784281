import QtQuick
import Kelvra.Theme

// A small dot and a text in a rounded glass panel; a pulsing pill fades its dot between 45 %
// and 90 % opacity, 1.6 s each way; a busy pill is drawn in the accent colour.
Item {
    id: root

    property string text
    property bool busy: false
    property bool pulsing: false
    property bool emphasised: false

    implicitWidth: row.implicitWidth + 28
    implicitHeight: 32

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.emphasised ? Theme.accent : Theme.glassFillDrawn
        border.width: 1
        border.color: root.emphasised ? Theme.accent : Theme.glassEdge
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8

        Rectangle {
            id: dot
            objectName: "pillDot"
            width: 8
            height: 8
            radius: 4
            anchors.verticalCenter: parent.verticalCenter
            color: root.emphasised ? Theme.onAccent : (root.busy ? Theme.accent : Theme.textSecondary)
            // Pulses only while it can be seen.
            SequentialAnimation on opacity {
                running: root.pulsing && dot.visible
                loops: Animation.Infinite
                NumberAnimation { from: 0.9; to: 0.45; duration: 1600 }
                NumberAnimation { from: 0.45; to: 0.9; duration: 1600 }
            }
        }

        Text {
            objectName: "pillText"
            text: root.text
            anchors.verticalCenter: parent.verticalCenter
            font.pixelSize: Theme.text.bodySmall.size
            font.weight: Theme.text.bodySmall.weight
            color: root.emphasised ? Theme.onAccent : (root.busy ? Theme.accent : Theme.textSecondary)
        }
    }
}
