import QtQuick
import Kelvra.Theme

// The way out of a pushed screen, the same on every screen: a round glass button with an arrow
// (or a cross where the screen closes rather than goes back).
Item {
    id: button

    property string glyph: "\u2190"
    signal clicked

    implicitWidth: 40
    implicitHeight: 40

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: Theme.glassFillDrawn
        border.width: 1
        border.color: Theme.glassEdge
    }
    Text {
        anchors.centerIn: parent
        text: button.glyph
        font.pixelSize: button.glyph === "\u2190" ? 20 : 16
        color: Theme.textPrimary
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
