import QtQuick

Rectangle {
    color: "#0b1020"
    Text {
        anchors.centerIn: parent
        color: "white"
        text: "Kelvra"
        font.pixelSize: 28
    }
}
