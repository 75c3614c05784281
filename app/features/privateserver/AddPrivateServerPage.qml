import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvra.Theme
import "../../core/theme"
import "../../shared"

// Add a private server by invite code or vless:// link; `model` is AddPrivateServerViewModel.
Item {
    id: page

    required property var model
    signal closeRequested

    // The code field takes the keyboard as the screen comes up.
    StackView.onActivated: codeField.forceActiveFocus()

    Component.onCompleted: {
        page.model.start()
        codeField.forceActiveFocus()
    }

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
            title: "Add a private server"
            titleName: "appBar"
            leaveName: "appBarBack"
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
                spacing: 14

                // The code step.
                ColumnLayout {
                    objectName: "codeStep"
                    visible: !page.model.added && !page.model.confirming
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    spacing: 12
                    StyledText {
                        Layout.fillWidth: true
                        textStyle: "bodyLarge"
                        wrapMode: Text.WordWrap
                        text: "If someone you know outside your country shares their internet connection with you, ask them for a code and enter it here. A long link starting with vless:// works too."
                    }
                    GlassField {
                        id: codeField
                        objectName: "codeField"
                        Layout.fillWidth: true
                        placeholderText: "KLV-XXXX-XXXX-XXXX"
                        hasError: page.model.error !== ""
                        enabled: !page.model.busy
                        focus: true
                        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                        text: page.model.code
                        onTextEdited: {
                            const kept = page.model.formatCode(page.model.code, text)
                            page.model.code = kept
                            if (text !== kept)
                                text = kept
                        }
                        onAccepted: page.model.continueToConfirm()
                    }
                    StyledText {
                        objectName: "codeError"
                        visible: page.model.error !== ""
                        Layout.fillWidth: true
                        textStyle: "bodySmall"
                        wrapMode: Text.WordWrap
                        color: Theme.error
                        text: page.model.error
                    }
                    AccentButton {
                        objectName: "continue"
                        Layout.fillWidth: true
                        text: "Continue"
                        enabled: !page.model.busy
                        onClicked: {
                            codeField.focus = false
                            page.model.continueToConfirm()
                        }
                    }

                    // The servers this device has at the backend.
                    ColumnLayout {
                        objectName: "serversSection"
                        visible: page.model.serversShown
                        Layout.fillWidth: true
                        Layout.topMargin: 14
                        spacing: 8
                        StyledText {
                            textStyle: "labelMedium"
                            text: "Servers you have"
                        }
                        StyledText {
                            objectName: "removeError"
                            visible: page.model.removeError !== ""
                            Layout.fillWidth: true
                            textStyle: "bodySmall"
                            wrapMode: Text.WordWrap
                            color: Theme.error
                            text: page.model.removeError
                        }
                        Repeater {
                            model: page.model.servers
                            delegate: GlassSurface {
                                required property var modelData
                                readonly property bool confirmingThis: page.model.confirmRemoveTag === modelData.tag
                                Layout.fillWidth: true
                                implicitHeight: 60
                                borderRadius: 16
                                RowLayout {
                                    anchors.fill: parent
                                    anchors.leftMargin: 10
                                    anchors.rightMargin: 6
                                    spacing: 10
                                    Rectangle {
                                        Layout.preferredWidth: 40
                                        Layout.preferredHeight: 40
                                        radius: 10
                                        color: Theme.tileFill
                                        Text {
                                            anchors.centerIn: parent
                                            text: "\u{1F3E0}"
                                            font.pixelSize: 20
                                        }
                                    }
                                    StyledText {
                                        objectName: "serverLabel:" + modelData.tag
                                        Layout.fillWidth: true
                                        textStyle: "titleSmall"
                                        elide: Text.ElideRight
                                        text: modelData.label
                                    }
                                    QuietButton {
                                        objectName: "private-remove-" + modelData.tag
                                        visible: !confirmingThis
                                        text: "Remove"
                                        enabled: !page.model.busy
                                        onClicked: page.model.askRemove(modelData.tag)
                                    }
                                    QuietButton {
                                        objectName: "private-remove-cancel-" + modelData.tag
                                        visible: confirmingThis
                                        text: "Cancel"
                                        textColor: Theme.textSecondary
                                        enabled: !page.model.busy
                                        onClicked: page.model.cancelRemove()
                                    }
                                    QuietButton {
                                        objectName: "private-remove-confirm-" + modelData.tag
                                        visible: confirmingThis
                                        text: "Remove"
                                        textColor: Theme.error
                                        enabled: !page.model.busy
                                        onClicked: page.model.remove(modelData.tag)
                                    }
                                }
                            }
                        }
                    }
                }

                // The confirmation step.
                ColumnLayout {
                    objectName: "confirmStep"
                    visible: !page.model.added && page.model.confirming
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    spacing: 12
                    Rectangle {
                        Layout.preferredWidth: 48
                        Layout.preferredHeight: 48
                        radius: 24
                        color: Theme.tileFill
                        Text {
                            anchors.centerIn: parent
                            text: "i"
                            font.pixelSize: 24
                            font.bold: true
                            font.italic: true
                            color: Theme.accent
                        }
                    }
                    StyledText {
                        objectName: "confirmTitle"
                        textStyle: "titleLarge"
                        text: "Before you add this"
                    }
                    StyledText {
                        Layout.fillWidth: true
                        textStyle: "bodyLarge"
                        wrapMode: Text.WordWrap
                        text: "This server is someone's own internet connection, not one of ours.\n\nWhoever owns it can see which websites you open through it \u2014 not what you do on them, but which ones. Only use a server from someone you trust."
                    }
                    StyledText {
                        Layout.topMargin: 6
                        textStyle: "labelMedium"
                        text: "What should we call it?"
                    }
                    GlassField {
                        objectName: "labelField"
                        Layout.fillWidth: true
                        placeholderText: "My son's house"
                        maximumLength: 40
                        enabled: !page.model.busy
                        text: page.model.label
                        onTextEdited: page.model.label = text
                        onAccepted: page.model.submit()
                    }
                    AccentButton {
                        objectName: "addServer"
                        Layout.fillWidth: true
                        text: page.model.busy ? "" : "Add server"
                        busy: page.model.busy
                        enabled: !page.model.busy
                        onClicked: page.model.submit()
                    }
                    QuietButton {
                        objectName: "back"
                        Layout.fillWidth: true
                        text: "Back"
                        textColor: Theme.textSecondary
                        enabled: !page.model.busy
                        onClicked: page.model.back()
                    }
                }

                // The added view.
                ColumnLayout {
                    objectName: "addedView"
                    visible: page.model.added
                    Layout.fillWidth: true
                    Layout.topMargin: 24
                    spacing: 14
                    Rectangle {
                        Layout.alignment: Qt.AlignHCenter
                        Layout.preferredWidth: 64
                        Layout.preferredHeight: 64
                        radius: 32
                        color: Theme.accent
                        Text {
                            anchors.centerIn: parent
                            text: "\u2713"
                            font.pixelSize: 34
                            color: Theme.onAccent
                        }
                    }
                    StyledText {
                        objectName: "addedTitle"
                        Layout.alignment: Qt.AlignHCenter
                        textStyle: "titleLarge"
                        text: page.model.addedTitle
                    }
                    StyledText {
                        Layout.fillWidth: true
                        textStyle: "bodyLarge"
                        wrapMode: Text.WordWrap
                        horizontalAlignment: Text.AlignHCenter
                        text: "You will find it under \"Shared with you\" in your server list."
                    }
                    AccentButton {
                        objectName: "done"
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                        text: "Done"
                        onClicked: page.closeRequested()
                    }
                }
            }
        }
    }
}
