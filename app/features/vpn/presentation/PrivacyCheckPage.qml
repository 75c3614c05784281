import QtQuick
import QtQuick.Layouts
import Kelvra.Theme
import "../../../core/theme"
import "../../../shared"

// The privacy check: runs the exit-address check of `check` (PrivacyCheckViewModel) on demand.
Item {
    id: page

    required property var check
    signal closeRequested

    AuroraBackground {
        id: background
        anchors.fill: parent
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 12
        spacing: 8

        PageHeader {
            Layout.fillWidth: true
            title: "Privacy check"
            titleName: "appBar"
            onLeave: page.closeRequested()
        }

        Flickable {
            id: flick
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: column.implicitHeight + 24
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            ColumnLayout {
                id: column
                width: Math.min(flick.width, 640)
                x: (flick.width - width) / 2
                spacing: 16

                StyledText {
                    objectName: "title"
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    textStyle: "headlineSmall"
                    wrapMode: Text.WordWrap
                    text: "Where your traffic really leaves from"
                }
                StyledText {
                    objectName: "explanation"
                    Layout.fillWidth: true
                    textStyle: "bodyLarge"
                    wrapMode: Text.WordWrap
                    text: "This asks two servers what address they saw \u2014 one reachable only over the older kind of internet address, one only over the newer kind. If either answer is your own address while you are connected, something is escaping the tunnel."
                }
                GlassSurface {
                    objectName: "notConnectedNote"
                    property alias text: noteText.text
                    visible: !page.check.connected
                    Layout.fillWidth: true
                    implicitHeight: noteText.implicitHeight + 28
                    borderRadius: 16
                    borderStyle: "dashed"
                    StyledText {
                        id: noteText
                        anchors.fill: parent
                        anchors.margins: 14
                        textStyle: "bodySmall"
                        wrapMode: Text.WordWrap
                        text: "You are not connected. Running it now shows your own address, which is what it should show \u2014 connect and run it again to see the difference."
                    }
                }
                GlassSurface {
                    objectName: "resultPanel"
                    visible: page.check.hasResult
                    Layout.fillWidth: true
                    implicitHeight: resultColumn.implicitHeight + 36
                    borderRadius: 20
                    ColumnLayout {
                        id: resultColumn
                        anchors.fill: parent
                        anchors.margins: 18
                        spacing: 4
                        StyledText {
                            textStyle: "labelMedium"
                            text: page.check.ipv4Caption
                        }
                        StyledText {
                            objectName: "ipv4Line"
                            Layout.fillWidth: true
                            Layout.bottomMargin: 10
                            textStyle: "titleSmall"
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            text: page.check.ipv4Line
                        }
                        StyledText {
                            textStyle: "labelMedium"
                            text: page.check.ipv6Caption
                        }
                        StyledText {
                            objectName: "ipv6Line"
                            Layout.fillWidth: true
                            Layout.bottomMargin: 10
                            textStyle: "titleSmall"
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            text: page.check.ipv6Line
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            Layout.bottomMargin: 10
                            height: 1
                            color: Theme.outline
                        }
                        StyledText {
                            objectName: "verdict"
                            property bool inErrorColour: page.check.leaking
                            Layout.fillWidth: true
                            textStyle: "bodyMedium"
                            wrapMode: Text.WordWrap
                            color: inErrorColour ? Theme.error : Theme.textPrimary
                            text: page.check.verdict
                        }
                    }
                }
                StyledText {
                    objectName: "error"
                    visible: page.check.errorText !== ""
                    Layout.fillWidth: true
                    textStyle: "bodyMedium"
                    wrapMode: Text.WordWrap
                    color: Theme.error
                    text: page.check.errorText
                }
                AccentButton {
                    objectName: "run"
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    text: page.check.buttonLabel
                    enabled: !page.check.running
                    onClicked: page.check.run()
                }
            }
        }
    }
}
