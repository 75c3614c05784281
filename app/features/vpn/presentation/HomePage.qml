import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvra.Theme
import "../../../core/theme"
import "../../../shared"

// The main screen: the round connect control, the state in words, the location, and the tab
// bar; the connecting screen covers it while a connection is made. Everything it shows comes
// from `home` (HomeViewModel); every tap goes back to it.
Item {
    id: page

    required property var home
    // Where the home banner slot goes; empty until ads have a slot here.
    property Component bannerSlot: null

    AuroraBackground {
        id: background
        anchors.fill: parent
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Text {
            objectName: "title"
            Layout.leftMargin: 24
            Layout.topMargin: 20
            text: "Kelvra"
            font.pixelSize: Theme.text.headlineSmall.size
            font.weight: Theme.text.headlineSmall.weight
            font.letterSpacing: Theme.text.headlineSmall.letterSpacing
            color: Theme.textPrimary
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Item {
                id: body
                width: Math.min(parent.width, 640)
                height: parent.height
                anchors.horizontalCenter: parent.horizontalCenter

                Loader {
                    anchors.centerIn: parent
                    width: parent.width - 48
                    onLoaded: item.width = Qt.binding(() => width)
                    sourceComponent: {
                        switch (page.home.body) {
                        case "connected": return connectedBody
                        case "failed": return failedBody
                        case "approval": return approvalBody
                        default: return idleBody
                        }
                    }
                }
            }
        }

        Loader {
            Layout.fillWidth: true
            sourceComponent: page.bannerSlot
            visible: page.bannerSlot !== null
        }

        TabBarRow {
            objectName: "tabBar"
            Layout.fillWidth: true
        }
    }

    // Made each time it is shown (so its captions start from the first stage) and gone while
    // hidden, so nothing of it runs behind the page.
    Loader {
        anchors.fill: parent
        active: page.home.connectingShown
        sourceComponent: ConnectingScreen {
            objectName: "connectingScreen"
            home: page.home
        }
    }

    component BodyText: Text {
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        font.pixelSize: Theme.text.bodyLarge.size
        font.weight: Theme.text.bodyLarge.weight
        lineHeight: Theme.text.bodyLarge.lineHeight
        color: Theme.textSecondary
    }

    Component {
        id: idleBody
        ColumnLayout {
            objectName: "idleBody"
            spacing: 18
            RoundControl {
                Layout.alignment: Qt.AlignHCenter
                label: page.home.controlLabel
                secondLine: page.home.secondLine
                busy: page.home.busy
                backdrop: background
                onTapped: page.home.tapConnectControl()
            }
            StatusPill {
                objectName: "statusPill"
                Layout.alignment: Qt.AlignHCenter
                text: page.home.pill
                busy: page.home.busy
                pulsing: page.home.busy
            }
            BodyText {
                objectName: "explanation"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Math.min(270, parent.width)
                text: page.home.explanation
            }
            LocationCard {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Math.min(360, parent.width)
                Layout.topMargin: 8
            }
        }
    }

    Component {
        id: connectedBody
        ColumnLayout {
            objectName: "connectedBody"
            spacing: 18
            RoundControl {
                Layout.alignment: Qt.AlignHCenter
                gradientFill: true
                label: "CONNECTED"
                secondLine: page.home.clock
                onTapped: page.home.tap()
                Text {
                    text: "Tap to stop"
                    color: "white"
                    opacity: 0.85
                    font.pixelSize: Theme.text.labelMedium.size
                    font.weight: Theme.text.labelMedium.weight
                }
            }
            StatusPill {
                objectName: "statusPill"
                Layout.alignment: Qt.AlignHCenter
                text: page.home.pill
                emphasised: true
            }
            Text {
                objectName: "speeds"
                Layout.alignment: Qt.AlignHCenter
                visible: page.home.downSpeed.length > 0 || page.home.upSpeed.length > 0
                text: "↓ " + (page.home.downSpeed || "–") + "    ↑ " + (page.home.upSpeed || "–")
                font.pixelSize: Theme.text.bodyMedium.size
                font.weight: Theme.text.bodyMedium.weight
                color: Theme.textPrimary
            }
        }
    }

    Component {
        id: failedBody
        ColumnLayout {
            objectName: "failedBody"
            spacing: 18
            RoundControl {
                Layout.alignment: Qt.AlignHCenter
                dashed: true
                label: "Try again"
                secondLine: "no connection yet"
                backdrop: background
                onTapped: page.home.tap()
            }
            StatusPill {
                objectName: "statusPill"
                Layout.alignment: Qt.AlignHCenter
                text: page.home.pill
            }
            BodyText {
                objectName: "explanation"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Math.min(270, parent.width)
                text: page.home.explanation
            }
            // Another location, or the tunnel service's help when the service is what failed.
            WideButton {
                objectName: "failedAction"
                Layout.fillWidth: true
                text: page.home.failedAction
                onClicked: page.home.runFailedAction()
            }
        }
    }

    Component {
        id: approvalBody
        ColumnLayout {
            objectName: "approvalBody"
            spacing: 16
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "🔓"
                font.pixelSize: 48
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: page.home.approvalTitle
                font.pixelSize: Theme.text.titleLarge.size
                font.weight: Theme.text.titleLarge.weight
                color: Theme.textPrimary
            }
            BodyText {
                objectName: "approvalText"
                Layout.fillWidth: true
                text: page.home.approvalText
            }
            // As wide as the command, never wider than the page: a long command wraps.
            GlassSurface {
                objectName: "approvalCommandBox"
                Layout.alignment: Qt.AlignHCenter
                Layout.fillWidth: true
                Layout.maximumWidth: commandWidth.advanceWidth + 32
                Layout.preferredHeight: command.implicitHeight + 20
                borderRadius: 10
                backdrop: background
                TextMetrics {
                    id: commandWidth
                    font: command.font
                    text: command.text
                }
                TextEdit {
                    id: command
                    objectName: "approvalCommand"
                    anchors.centerIn: parent
                    width: parent.width - 32
                    wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                    horizontalAlignment: TextEdit.AlignHCenter
                    readOnly: true
                    selectByMouse: true
                    text: page.home.approvalCommand
                    font.family: "monospace"
                    font.pixelSize: Theme.text.bodySmall.size
                    color: Theme.textPrimary
                }
            }
            WideButton {
                objectName: "openApprovalHelp"
                Layout.fillWidth: true
                text: "Show me how"
                onClicked: page.home.openTunnelServiceHelp()
            }
            Text {
                objectName: "approvedConnect"
                Layout.alignment: Qt.AlignHCenter
                text: "I have allowed it — connect"
                color: Theme.accent
                font.pixelSize: Theme.text.bodyMedium.size
                font.weight: Theme.text.bodyMedium.weight
                font.underline: true
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: page.home.tap()
                }
            }
        }
    }

    component WideButton: Item {
        id: button
        property string text
        signal clicked
        implicitHeight: 48
        Rectangle {
            anchors.fill: parent
            radius: 14
            color: Theme.accent
        }
        Text {
            anchors.centerIn: parent
            text: button.text
            color: Theme.onAccent
            font.pixelSize: Theme.text.titleSmall.size
            font.weight: Theme.text.titleSmall.weight
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: button.clicked()
        }
    }

    component LocationCard: GlassSurface {
        objectName: "locationCard"
        implicitHeight: 64
        borderRadius: 18
        backdrop: background
        opacity: page.home.locationEnabled ? 1 : 0.55
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 16
            spacing: 12
            Rectangle {
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                radius: 10
                color: Theme.tileFill
                Text {
                    objectName: "flag"
                    anchors.centerIn: parent
                    text: page.home.flag.length > 0 ? page.home.flag : "🌐"
                    font.pixelSize: 22
                    font.family: page.home.flag.length > 0 ? "Noto Color Emoji" : ""
                }
            }
            Column {
                Layout.fillWidth: true
                Text {
                    text: "LOCATION"
                    font.pixelSize: Theme.text.labelMedium.size
                    font.weight: Theme.text.labelMedium.weight
                    font.letterSpacing: Theme.text.labelMedium.letterSpacing
                    color: Theme.textSecondary
                }
                Text {
                    objectName: "locationLabel"
                    text: page.home.locationLabel
                    font.pixelSize: Theme.text.titleSmall.size
                    font.weight: Theme.text.titleSmall.weight
                    color: Theme.textPrimary
                }
            }
            Text {
                text: "›"
                font.pixelSize: 26
                color: Theme.textSecondary
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: page.home.locationEnabled
            onClicked: page.home.tapLocation()
        }
    }

    component TabBarRow: Item {
        implicitHeight: 64
        Rectangle {
            anchors.fill: parent
            color: Theme.glassFill
            Rectangle {
                width: parent.width
                height: 1
                color: Theme.glassEdge
            }
        }
        RowLayout {
            anchors.fill: parent
            spacing: 0
            Tab { icon: "⌂"; label: "Home"; selected: true }
            Tab { objectName: "locationsTab"; icon: "🌐"; label: "Locations"; onActivated: page.home.openServerList() }
            Tab { objectName: "settingsTab"; icon: "⚙"; label: "Settings"; onActivated: page.home.openSettings() }
        }
    }

    component Tab: Item {
        id: tab
        property string icon
        property string label
        property bool selected: false
        signal activated
        Layout.fillWidth: true
        Layout.fillHeight: true
        Column {
            anchors.centerIn: parent
            spacing: 2
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: tab.icon
                font.pixelSize: 20
                color: tab.selected ? Theme.accent : Theme.textSecondary
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: tab.label
                font.pixelSize: Theme.text.labelSmall.size
                font.weight: Theme.text.labelSmall.weight
                color: tab.selected ? Theme.accent : Theme.textSecondary
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: !tab.selected
            onClicked: tab.activated()
        }
    }
}
