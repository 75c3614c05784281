import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvra.Theme
import "../../shared"
import "../../core/theme"

// The hidden diagnostics screen: the ad chain, the exit-address and speed checks, and the way
// to the support report. Everything comes from `diagnostics` (AdDiagnosticsViewModel).
Item {
    id: page

    required property var diagnostics
    signal closeRequested

    AuroraBackground {
        id: background
        anchors.fill: parent
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true

        ColumnLayout {
            id: column
            x: (parent.width - width) / 2
            y: 20
            width: Math.min(page.width - 40, 600)
            spacing: 14

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                BackButton {
                    objectName: "back"
                    onClicked: page.closeRequested()
                }
                Text {
                    objectName: "title"
                    Layout.fillWidth: true
                    text: "Ad diagnostics"
                    font.pixelSize: Theme.text.titleLarge.size
                    font.weight: Theme.text.titleLarge.weight
                    color: Theme.textPrimary
                }
            }

            Panel {
                objectName: "brokenLinkPanel"
                visible: page.diagnostics.brokenLink.length > 0
                BodyText {
                    objectName: "brokenLink"
                    Layout.fillWidth: true
                    text: page.diagnostics.brokenLink
                    color: Theme.textPrimary
                }
            }

            Panel {
                objectName: "chainPanel"
                Heading { text: "Chain" }
                Repeater {
                    model: page.diagnostics.chainRows
                    RowLayout {
                        Layout.fillWidth: true
                        required property var modelData
                        objectName: "chain:" + modelData.label
                        BodyText {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            text: modelData.label
                        }
                        BodyText {
                            objectName: "value"
                            Layout.alignment: Qt.AlignRight | Qt.AlignTop
                            Layout.maximumWidth: column.width * 0.6
                            text: modelData.value
                            color: modelData.error ? Theme.error : Theme.textPrimary
                            horizontalAlignment: Text.AlignRight
                        }
                    }
                }
            }

            Panel {
                objectName: "egressCard"
                Heading { text: "Where traffic leaves from" }
                BodyText {
                    Layout.fillWidth: true
                    text: "Asks two servers what address they saw — one reachable only over IPv4, one only over IPv6. Run it while connected."
                }
                Repeater {
                    model: page.diagnostics.egressRows
                    RowLayout {
                        Layout.fillWidth: true
                        required property var modelData
                        objectName: "egress:" + modelData.label
                        BodyText {
                            Layout.preferredWidth: 60
                            text: modelData.label
                        }
                        BodyText {
                            objectName: "value"
                            Layout.fillWidth: true
                            text: modelData.value
                            color: Theme.textPrimary
                            font.family: "monospace"
                        }
                    }
                }
                BodyText {
                    objectName: "egressVerdict"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: page.diagnostics.egressVerdict
                    color: page.diagnostics.egressLeaking ? Theme.error : Theme.textPrimary
                }
                BodyText {
                    objectName: "egressError"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: page.diagnostics.egressError
                    color: Theme.error
                }
                ActionButton {
                    objectName: "runEgress"
                    text: page.diagnostics.egressRunning ? "Checking…" : "Check for an IPv6 leak"
                    enabled: !page.diagnostics.egressRunning
                    onClicked: page.diagnostics.runEgressCheck()
                }
            }

            Panel {
                objectName: "speedCard"
                Heading { text: "How fast is the tunnel" }
                BodyText {
                    Layout.fillWidth: true
                    text: "Downloads 10 MB through the connection and reports the speed. Run it while connected, then compare with a speed test in your browser with the VPN off."
                }
                BodyText {
                    objectName: "speedSummary"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: page.diagnostics.speedSummary
                    color: page.diagnostics.speedOk ? Theme.textPrimary : Theme.error
                }
                ActionButton {
                    objectName: "runSpeed"
                    text: page.diagnostics.speedRunning ? "Measuring…" : "Measure speed"
                    enabled: !page.diagnostics.speedRunning
                    onClicked: page.diagnostics.runSpeedCheck()
                }
            }

            ActionButton {
                objectName: "retry"
                text: page.diagnostics.retryRunning ? "Working…" : "Retry consent and preload"
                enabled: !page.diagnostics.retryRunning
                onClicked: page.diagnostics.retryConsent()
            }
            BodyText {
                objectName: "retryMessage"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.diagnostics.retryMessage
            }

            ActionButton {
                objectName: "sendToSupport"
                outlined: true
                busy: page.diagnostics.busy
                icon: "✉"
                text: "Send this to support"
                enabled: !page.diagnostics.busy
                onClicked: page.diagnostics.sendToSupport()
            }
            BodyText {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Shows you the exact text first. Nothing is sent until you read it and agree."
                font.pixelSize: Theme.text.bodySmall.size
            }
        }
    }

    component Panel: GlassSurface {
        default property alias rows: panelColumn.data
        Layout.fillWidth: true
        Layout.preferredHeight: panelColumn.implicitHeight + 32
        borderRadius: 18
        ColumnLayout {
            id: panelColumn
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 8
        }
    }

    component Heading: Text {
        font.pixelSize: Theme.text.titleSmall.size
        font.weight: Theme.text.titleSmall.weight
        color: Theme.textPrimary
    }

    component BodyText: Text {
        wrapMode: Text.WordWrap
        font.pixelSize: Theme.text.bodyMedium.size
        color: Theme.textSecondary
    }

    component ActionButton: Item {
        id: button
        property string text
        property string icon
        property bool outlined: false
        property bool busy: false
        signal clicked
        Layout.fillWidth: true
        implicitHeight: 46
        opacity: enabled ? 1 : 0.6
        Rectangle {
            anchors.fill: parent
            radius: 14
            color: button.outlined ? "transparent" : Theme.accent
            border.width: button.outlined ? 1.5 : 0
            border.color: Theme.accent
        }
        Row {
            anchors.centerIn: parent
            spacing: 8
            BusyIndicator {
                visible: button.busy
                running: button.busy
                width: 20
                height: 20
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                visible: !button.busy && button.icon.length > 0
                text: button.icon
                color: button.outlined ? Theme.accent : Theme.onAccent
                font.pixelSize: Theme.text.titleSmall.size
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "label"
                text: button.text
                color: button.outlined ? Theme.accent : Theme.onAccent
                font.pixelSize: Theme.text.titleSmall.size
                font.weight: Theme.text.titleSmall.weight
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: button.enabled
            cursorShape: Qt.PointingHandCursor
            onClicked: button.clicked()
        }
    }
}
