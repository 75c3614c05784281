import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Add a private server by invite code or vless:// link; `model` is AddPrivateServerViewModel.
Item {
    id: page

    required property var model
    signal closeRequested

    Component.onCompleted: page.model.start()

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

            Text {
                objectName: "appBar"
                text: "Add a private server"
                color: "white"
                font.pixelSize: 20
                font.bold: true
            }

            // The code step.
            ColumnLayout {
                objectName: "codeStep"
                visible: !page.model.added && !page.model.confirming
                Layout.fillWidth: true
                spacing: 12
                Text {
                    text: "If someone you know outside your country shares their internet connection with you, ask them for a code and enter it here. A long link starting with vless:// works too."
                    color: "#D0D0DC"
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                TextField {
                    id: codeField
                    objectName: "codeField"
                    Layout.fillWidth: true
                    placeholderText: "KLV-XXXX-XXXX-XXXX"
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
                Text {
                    objectName: "codeError"
                    visible: page.model.error !== ""
                    text: page.model.error
                    color: "#FF5A5F"
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "continue"
                    text: "Continue"
                    enabled: !page.model.busy
                    Layout.fillWidth: true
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
                    spacing: 8
                    Text {
                        text: "Servers you have"
                        color: "#B0B0C0"
                        font.pixelSize: 12
                    }
                    Text {
                        objectName: "removeError"
                        visible: page.model.removeError !== ""
                        text: page.model.removeError
                        color: "#FF5A5F"
                    }
                    Repeater {
                        model: page.model.servers
                        delegate: RowLayout {
                            required property var modelData
                            readonly property bool confirmingThis: page.model.confirmRemoveTag === modelData.tag
                            Layout.fillWidth: true
                            Text {
                                text: "\u{1F3E0}"
                            }
                            Text {
                                objectName: "serverLabel:" + modelData.tag
                                text: modelData.label
                                color: "white"
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                            }
                            Button {
                                objectName: "private-remove-" + modelData.tag
                                visible: !confirmingThis
                                text: "Remove"
                                flat: true
                                enabled: !page.model.busy
                                onClicked: page.model.askRemove(modelData.tag)
                            }
                            Button {
                                objectName: "private-remove-cancel-" + modelData.tag
                                visible: confirmingThis
                                text: "Cancel"
                                flat: true
                                enabled: !page.model.busy
                                onClicked: page.model.cancelRemove()
                            }
                            Button {
                                objectName: "private-remove-confirm-" + modelData.tag
                                visible: confirmingThis
                                text: "Remove"
                                flat: true
                                enabled: !page.model.busy
                                onClicked: page.model.remove(modelData.tag)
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
                spacing: 12
                Text {
                    text: "\u24D8"
                    color: "#8E2DE2"
                    font.pixelSize: 28
                }
                Text {
                    objectName: "confirmTitle"
                    text: "Before you add this"
                    color: "white"
                    font.pixelSize: 20
                    font.bold: true
                }
                Text {
                    text: "This server is someone's own internet connection, not one of ours.\n\nWhoever owns it can see which websites you open through it \u2014 not what you do on them, but which ones. Only use a server from someone you trust."
                    color: "#D0D0DC"
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                Text {
                    text: "What should we call it?"
                    color: "#B0B0C0"
                    font.pixelSize: 12
                }
                TextField {
                    objectName: "labelField"
                    Layout.fillWidth: true
                    placeholderText: "My son's house"
                    maximumLength: 40
                    enabled: !page.model.busy
                    text: page.model.label
                    onTextEdited: page.model.label = text
                    onAccepted: page.model.submit()
                }
                Button {
                    objectName: "addServer"
                    text: page.model.busy ? "" : "Add server"
                    enabled: !page.model.busy
                    Layout.fillWidth: true
                    onClicked: page.model.submit()
                    BusyIndicator {
                        anchors.centerIn: parent
                        height: parent.height * 0.6
                        running: page.model.busy
                        visible: running
                    }
                }
                Button {
                    objectName: "back"
                    text: "Back"
                    flat: true
                    enabled: !page.model.busy
                    onClicked: page.model.back()
                }
            }

            // The added view.
            ColumnLayout {
                objectName: "addedView"
                visible: page.model.added
                Layout.fillWidth: true
                spacing: 12
                Text {
                    text: "\u2714"
                    color: "#4CD964"
                    font.pixelSize: 32
                }
                Text {
                    objectName: "addedTitle"
                    text: page.model.addedTitle
                    color: "white"
                    font.pixelSize: 20
                }
                Text {
                    text: "You will find it under \"Shared with you\" in your server list."
                    color: "#D0D0DC"
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "done"
                    text: "Done"
                    Layout.fillWidth: true
                    onClicked: page.closeRequested()
                }
            }
        }
    }
}
