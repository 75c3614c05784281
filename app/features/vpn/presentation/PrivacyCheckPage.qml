import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The privacy check: runs the exit-address check of `check` (PrivacyCheckViewModel) on demand.
Item {
    id: page

    required property var check
    signal closeRequested

    Rectangle {
        anchors.fill: parent
        color: "#0E0E1A"
    }

    Flickable {
        anchors.fill: parent
        anchors.margins: 16
        contentHeight: column.implicitHeight
        clip: true

        ColumnLayout {
            id: column
            width: parent.width
            spacing: 14

            RowLayout {
                Layout.fillWidth: true
                Button {
                    objectName: "back"
                    text: "\u2190"
                    onClicked: page.closeRequested()
                }
                Text {
                    objectName: "appBar"
                    text: "Privacy check"
                    color: "white"
                    font.pixelSize: 20
                    font.bold: true
                }
            }
            Text {
                objectName: "title"
                text: "Where your traffic really leaves from"
                color: "white"
                font.pixelSize: 22
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            Text {
                objectName: "explanation"
                text: "This asks two servers what address they saw \u2014 one reachable only over the older kind of internet address, one only over the newer kind. If either answer is your own address while you are connected, something is escaping the tunnel."
                color: "#B0B0C0"
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            Text {
                objectName: "notConnectedNote"
                visible: !page.check.connected
                text: "You are not connected. Running it now shows your own address, which is what it should show \u2014 connect and run it again to see the difference."
                color: "#E0C060"
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            Rectangle {
                objectName: "resultPanel"
                visible: page.check.hasResult
                Layout.fillWidth: true
                implicitHeight: resultColumn.implicitHeight + 32
                radius: 16
                color: "#1A1A2E"
                ColumnLayout {
                    id: resultColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 6
                    Text {
                        text: page.check.ipv4Caption
                        color: "#B0B0C0"
                        font.pixelSize: 12
                    }
                    Text {
                        objectName: "ipv4Line"
                        text: page.check.ipv4Line
                        color: "white"
                    }
                    Text {
                        text: page.check.ipv6Caption
                        color: "#B0B0C0"
                        font.pixelSize: 12
                    }
                    Text {
                        objectName: "ipv6Line"
                        text: page.check.ipv6Line
                        color: "white"
                    }
                    Text {
                        objectName: "verdict"
                        property bool inErrorColour: page.check.leaking
                        text: page.check.verdict
                        color: inErrorColour ? "#FF5A5F" : "#D0D0DC"
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
            }
            Text {
                objectName: "error"
                visible: page.check.errorText !== ""
                text: page.check.errorText
                color: "#FF5A5F"
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            Button {
                objectName: "run"
                text: page.check.buttonLabel
                enabled: !page.check.running
                Layout.fillWidth: true
                onClicked: page.check.run()
            }
        }
    }
}
