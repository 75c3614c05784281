import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The VPN disclosure sheet over the page: shown while `disclosure.open`; it closes only through
// its two buttons (no tap outside, no drag).
Item {
    id: sheet

    required property var disclosure
    visible: disclosure.open

    Rectangle {
        anchors.fill: parent
        color: "#99000000"
        MouseArea {
            anchors.fill: parent // taps outside do nothing
        }
    }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: Math.min(content.implicitHeight + 48, parent.height * 0.85)
        radius: 24
        color: "#1A1A2E"

        Flickable {
            objectName: "sheetScroll"
            anchors.fill: parent
            anchors.margins: 24
            contentHeight: content.implicitHeight
            clip: true

            ColumnLayout {
                id: content
                width: parent.width
                spacing: 14

                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    width: 40
                    height: 4
                    radius: 2
                    color: "#6E6E77"
                }
                Text {
                    objectName: "disclosureTitle"
                    text: sheet.disclosure.title
                    color: "white"
                    font.pixelSize: 22
                    font.bold: true
                }
                Repeater {
                    model: sheet.disclosure.points
                    delegate: RowLayout {
                        required property int index
                        required property string modelData
                        Layout.fillWidth: true
                        spacing: 12
                        Text {
                            objectName: "pointNumber" + index
                            text: (index + 1 < 10 ? "0" : "") + (index + 1)
                            color: "#8E2DE2"
                            font.bold: true
                            Layout.alignment: Qt.AlignTop
                        }
                        Text {
                            objectName: "point" + index
                            text: modelData
                            color: "#D0D0DC"
                            wrapMode: Text.WordWrap
                            Layout.fillWidth: true
                        }
                    }
                }
                Button {
                    objectName: "accept"
                    text: "I understand \u2014 continue"
                    Layout.fillWidth: true
                    onClicked: sheet.disclosure.accept()
                }
                Button {
                    objectName: "decline"
                    text: "Not now"
                    flat: true
                    Layout.fillWidth: true
                    onClicked: sheet.disclosure.decline()
                }
            }
        }
    }
}
