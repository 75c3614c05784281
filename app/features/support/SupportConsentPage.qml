import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvra.Theme
import "../../shared"
import "../../core/theme"

// The support report, shown word for word before anything is sent; the text sent is the text
// shown. Everything comes from `consent` (SupportConsentViewModel).
Item {
    id: page

    required property var consent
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
                    text: "Send to support"
                    font.pixelSize: Theme.text.titleLarge.size
                    font.weight: Theme.text.titleLarge.weight
                    color: Theme.textPrimary
                }
            }

            Text {
                objectName: "heading"
                text: "Nothing has been sent yet."
                font.pixelSize: Theme.text.titleMedium.size
                font.weight: Theme.text.titleMedium.weight
                color: Theme.textPrimary
            }
            BodyText {
                Layout.fillWidth: true
                text: "Below is exactly what would be sent, word for word. Read it before you decide. It includes your time zone and, if you ran the speed check, the address your traffic left from."
            }

            GlassSurface {
                Layout.fillWidth: true
                Layout.preferredHeight: bodyText.implicitHeight + 28
                borderRadius: 14
                TextEdit {
                    id: bodyText
                    objectName: "body"
                    x: 14
                    y: 14
                    width: parent.width - 28
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    text: page.consent.body
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: Theme.textPrimary
                }
            }

            Text {
                text: "What went wrong? (optional)"
                font.pixelSize: Theme.text.titleSmall.size
                font.weight: Theme.text.titleSmall.weight
                color: Theme.textPrimary
            }
            BodyText {
                Layout.fillWidth: true
                text: "Your own words are usually the most useful line in the whole report."
                font.pixelSize: Theme.text.bodySmall.size
            }
            GlassSurface {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(Math.max(noteEditor.implicitHeight, 2 * noteMetrics.height), 5 * noteMetrics.height) + 24
                borderRadius: 12
                opacity: noteEditor.enabled ? 1 : 0.6
                FontMetrics {
                    id: noteMetrics
                    font: noteEditor.font
                }
                TextEdit {
                    id: noteEditor
                    objectName: "note"
                    x: 12
                    y: 12
                    width: parent.width - 24
                    height: parent.height - 24
                    clip: true
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    enabled: !page.consent.busy && !page.consent.sent
                    font.pixelSize: Theme.text.bodyMedium.size
                    color: Theme.textPrimary
                    onTextChanged: {
                        if (text.length > 500) {
                            text = text.substring(0, 500)
                            cursorPosition = text.length
                        }
                        page.consent.note = text
                    }
                }
            }

            GlassSurface {
                id: resultBanner
                objectName: "resultBanner"
                visible: page.consent.result.length > 0
                Layout.fillWidth: true
                Layout.preferredHeight: resultRow.implicitHeight + 24
                borderRadius: 12
                readonly property color tone: page.consent.result === "sent" ? Theme.accent
                    : page.consent.result === "notRegistered" ? Theme.textSecondary : Theme.error
                RowLayout {
                    id: resultRow
                    x: 12
                    y: 12
                    width: parent.width - 24
                    spacing: 10
                    Text {
                        Layout.alignment: Qt.AlignTop
                        text: page.consent.result === "sent" ? "✓" : page.consent.result === "notRegistered" ? "ⓘ" : "⚠"
                        font.pixelSize: 18
                        color: resultBanner.tone
                    }
                    BodyText {
                        objectName: "resultText"
                        Layout.fillWidth: true
                        text: page.consent.resultText
                        color: resultBanner.tone
                    }
                }
            }

            ActionButton {
                objectName: "send"
                text: page.consent.sendLabel
                icon: "➤"
                busy: page.consent.busy
                enabled: !page.consent.busy && !page.consent.sent
                onClicked: page.consent.send()
            }
            ActionButton {
                objectName: "copy"
                outlined: true
                text: "Copy instead of sending"
                onClicked: page.consent.copy()
            }
            BodyText {
                objectName: "copiedNotice"
                Layout.alignment: Qt.AlignHCenter
                visible: page.consent.copiedNotice
                text: "Copied. Nothing was sent."
                color: Theme.textPrimary
            }
            BodyText {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Theme.text.bodySmall.size
                text: "Reports are kept for 30 days and then deleted automatically. They are read by a person looking at your report, and are not used for anything else."
            }
        }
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
