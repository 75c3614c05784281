import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvra.Theme
import "../../core/theme"

// "People you invited": the invitations and emergency links, creating them (each code or
// address is shown once, in its dialog) and withdrawing them. `model` is InvitesViewModel.
Item {
    id: page
    objectName: "invitesPage"

    required property var model

    Component.onCompleted: page.model.load()

    function close() {
        if (page.StackView.view)
            page.StackView.view.pop()
    }

    Connections {
        target: page.model
        function onCodeCreated(code) {
            codeDialog.code = code
            codeDialog.open()
        }
        function onLinkCreated(url) {
            linkDialog.url = url
            linkDialog.open()
        }
    }

    AuroraBackground {
        id: background
        anchors.fill: parent
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        clip: true

        ColumnLayout {
            id: column
            x: 20
            y: 16
            width: Math.min(page.width - 40, 560)
            spacing: 16

            SharingHeader {
                Layout.fillWidth: true
                title: "People you invited"
                onBack: page.close()
            }
            BodyText {
                text: "Each code works once, for one person. Give a separate one to each person so you can withdraw one without affecting the others."
            }
            SharingButton {
                objectName: "createInvitation"
                Layout.fillWidth: true
                enabled: !page.model.busy
                text: "Create an invitation"
                onClicked: page.model.createInvite()
            }
            SharingButton {
                objectName: "createLink"
                Layout.fillWidth: true
                filled: false
                enabled: !page.model.busy
                text: "Create an emergency link"
                onClicked: page.model.createLink()
            }
            BodyText {
                font.pixelSize: Theme.text.bodySmall.size
                text: "A link works even when Kelvra cannot be reached, and keeps working until you withdraw it."
            }
            SharingFact {
                objectName: "message"
                Layout.fillWidth: true
                visible: page.model.message !== ""
                icon: "error"
                color: Theme.error
                text: page.model.message
            }

            BusyIndicator {
                objectName: "loading"
                Layout.alignment: Qt.AlignHCenter
                visible: page.model.loading
                running: visible
            }
            BodyText {
                objectName: "nobodyYet"
                visible: !page.model.loading && page.model.invites.length === 0
                text: "Nobody yet."
            }
            Repeater {
                model: page.model.invites
                delegate: Row_ {
                    required property var modelData
                    rowId: modelData.id
                    kind: "invite"
                    icon: "ticket"
                    title: modelData.title
                    subtitle: modelData.subtitle
                    withdrawable: !modelData.revoked
                    onWithdraw: {
                        withdrawDialog.ask(modelData.id, "invite", "Withdraw this invitation?",
                            modelData.redeemed
                                ? "The person using it will be disconnected and will not be able to connect again."
                                : "The code stops working. Nobody has used it yet.")
                    }
                }
            }

            Text {
                objectName: "linksHeading"
                visible: page.model.links.length > 0
                Layout.topMargin: 8
                text: "Emergency links"
                color: Theme.textPrimary
                font.pixelSize: Theme.text.titleSmall.size
                font.weight: Theme.text.titleSmall.weight
            }
            Repeater {
                model: page.model.links
                delegate: Row_ {
                    required property var modelData
                    rowId: modelData.id
                    kind: "link"
                    icon: "link"
                    title: modelData.title
                    subtitle: modelData.subtitle
                    withdrawable: !modelData.revoked
                    onWithdraw: {
                        withdrawDialog.ask(modelData.id, "link", "Withdraw this link?",
                            "It stops working. Anybody using it is disconnected, and they cannot connect again without a new one.")
                    }
                }
            }
        }
    }

    component BodyText: Text {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        color: Theme.textSecondary
        font.pixelSize: Theme.text.bodyMedium.size
        font.weight: Font.Normal
    }

    // One invitation or link.
    component Row_: GlassSurface {
        id: row
        property string rowId
        property string kind
        property string icon
        property string title
        property string subtitle
        property bool withdrawable
        signal withdraw
        objectName: kind + ":" + rowId
        Layout.fillWidth: true
        implicitHeight: 64
        borderRadius: 16
        backdrop: background
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 12
            spacing: 12
            SharingIcon {
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                name: row.icon
                color: Theme.textSecondary
            }
            Column {
                Layout.fillWidth: true
                Text {
                    objectName: "rowTitle"
                    width: parent.width
                    elide: Text.ElideRight
                    text: row.title
                    color: Theme.textPrimary
                    font.pixelSize: Theme.text.titleSmall.size
                    font.weight: Theme.text.titleSmall.weight
                }
                Text {
                    objectName: "rowSubtitle"
                    text: row.subtitle
                    color: Theme.textSecondary
                    font.pixelSize: Theme.text.bodySmall.size
                }
            }
            SharingButton {
                objectName: "withdraw"
                visible: row.withdrawable
                enabled: !page.model.busy
                filled: false
                implicitHeight: 36
                text: "Withdraw"
                onClicked: row.withdraw()
            }
        }
    }

    SharingDialog {
        id: codeDialog
        objectName: "codeDialog"
        property string code
        title: "Give this to one person"
        onClosed: page.model.dialogClosed()
        TextEdit {
            id: codeText
            objectName: "code"
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            text: codeDialog.code
            color: Theme.textPrimary
            selectionColor: Theme.accent
            selectedTextColor: Theme.onAccent
            font.pixelSize: 26
            font.weight: Font.DemiBold
            font.letterSpacing: 1.5
            // Every figure the same width (Qt 6.4 has no font features to ask for tabular ones).
            font.family: "DejaVu Sans Mono"
            wrapMode: TextEdit.WrapAnywhere
        }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: "It works once, and you will not see it again. They enter it under Settings, Add a private server."
            color: Theme.textSecondary
            font.pixelSize: Theme.text.bodyMedium.size
        }
        SharingButton {
            objectName: "copyAndClose"
            Layout.fillWidth: true
            text: "Copy and close"
            onClicked: {
                codeText.selectAll()
                codeText.copy()
                codeText.deselect()
                codeDialog.close()
            }
        }
    }

    SharingDialog {
        id: linkDialog
        objectName: "linkDialog"
        property string url
        title: "An emergency link"
        onClosed: page.model.dialogClosed()
        Text {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: "This one works even if Kelvra's own servers cannot be reached. Send it to one person."
            color: Theme.textPrimary
            font.pixelSize: Theme.text.bodyMedium.size
        }
        Flickable {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(urlText.implicitHeight, urlText.font.pixelSize * 1.4 * 4)
            contentHeight: urlText.implicitHeight
            clip: true
            TextEdit {
                id: urlText
                objectName: "url"
                width: parent.width
                readOnly: true
                selectByMouse: true
                text: linkDialog.url
                color: Theme.textPrimary
                selectionColor: Theme.accent
                selectedTextColor: Theme.onAccent
                font.pixelSize: Theme.text.bodyMedium.size
                wrapMode: TextEdit.WrapAnywhere
            }
        }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: "Unlike a code, it does not stop working once somebody uses it. Anyone who sees this message can use it, so send it to one person and withdraw it if it goes anywhere else."
            color: Theme.textSecondary
            font.pixelSize: Theme.text.bodySmall.size
        }
        SharingButton {
            objectName: "copyLinkAndClose"
            Layout.fillWidth: true
            text: "Copy and close"
            onClicked: {
                urlText.selectAll()
                urlText.copy()
                urlText.deselect()
                linkDialog.close()
            }
        }
    }

    SharingDialog {
        id: withdrawDialog
        objectName: "withdrawDialog"
        property string rowId
        property string kind
        property alias text: withdrawText.text

        function ask(id, kind, title, text) {
            withdrawDialog.rowId = id
            withdrawDialog.kind = kind
            withdrawDialog.title = title
            withdrawDialog.text = text
            withdrawDialog.open()
        }

        Text {
            id: withdrawText
            objectName: "withdrawText"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            color: Theme.textSecondary
            font.pixelSize: Theme.text.bodyMedium.size
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            SharingButton {
                objectName: "keepIt"
                Layout.fillWidth: true
                filled: false
                text: "Keep it"
                onClicked: withdrawDialog.close()
            }
            SharingButton {
                objectName: "confirmWithdraw"
                Layout.fillWidth: true
                text: "Withdraw"
                onClicked: {
                    withdrawDialog.close()
                    if (withdrawDialog.kind === "invite")
                        page.model.withdrawInvite(withdrawDialog.rowId)
                    else
                        page.model.withdrawLink(withdrawDialog.rowId)
                }
            }
        }
    }
}
