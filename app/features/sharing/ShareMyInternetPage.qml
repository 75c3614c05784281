import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvra.Theme
import "../../core/theme"

// "Share my internet": whether this computer lends its connection, and the switch. `route` is
// the start-up's ShareRoute; the screen's state (ShareMyInternetViewModel) comes from it.
Item {
    id: page
    objectName: "shareMyInternetPage"

    required property var route
    readonly property var model: route.newShareScreen()

    function close() {
        if (page.StackView.view)
            page.StackView.view.pop()
    }

    // Consent first; only its "Turn it on" starts sharing.
    function askToStart() {
        const stack = page.StackView.view
        if (!stack)
            return
        const consent = stack.push(consentComponent)
        consent.answered.connect(function (turnOn) { page.model.consentAnswered(turnOn) })
    }

    Component {
        id: consentComponent
        SharingConsentPage {}
    }
    Component {
        id: invitesComponent
        InvitesPage {}
    }

    Connections {
        target: page.model
        function onInvitesRequested() {
            if (page.StackView.view)
                page.StackView.view.push(invitesComponent, { model: page.route.newInvitesScreen() })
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
            spacing: 18

            SharingHeader {
                Layout.fillWidth: true
                title: "Share my internet"
                onBack: page.close()
            }

            GlassSurface {
                Layout.fillWidth: true
                implicitHeight: panel.implicitHeight + 40
                borderRadius: 20
                backdrop: background

                ColumnLayout {
                    id: panel
                    x: 20
                    y: 20
                    width: parent.width - 40
                    spacing: 14

                    Text {
                        objectName: "heading"
                        text: page.model.sharing ? "You are sharing" : "You are not sharing"
                        color: Theme.textPrimary
                        font.pixelSize: Theme.text.headlineSmall.size
                        font.weight: Theme.text.headlineSmall.weight
                    }
                    Text {
                        objectName: "explanation"
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        text: page.model.sharing
                            ? "People you invited can reach the internet through this connection. You can stop at any time."
                            : "People you invite can reach the internet through this connection. Nobody can until you turn this on, and nobody without a code you gave them."
                        color: Theme.textSecondary
                        font.pixelSize: Theme.text.bodyLarge.size
                        font.weight: Theme.text.bodyLarge.weight
                    }
                    SharingFact {
                        objectName: "problem"
                        Layout.fillWidth: true
                        visible: page.model.problem !== ""
                        icon: "error"
                        color: Theme.error
                        text: page.model.problem
                    }
                    SharingFact {
                        objectName: "blockedFact"
                        Layout.fillWidth: true
                        visible: !page.model.sharing && page.model.blocked
                        icon: "info"
                        text: "Disconnect first. You cannot use somebody else's connection and lend your own at the same time."
                    }
                    SharingFact {
                        objectName: "peopleFact"
                        Layout.fillWidth: true
                        visible: page.model.sharing
                        icon: "people"
                        text: page.model.peopleText
                    }
                }
            }

            SharingButton {
                objectName: "startSharing"
                Layout.fillWidth: true
                visible: !page.model.sharing
                enabled: page.model.startEnabled
                text: "Start sharing"
                onClicked: page.askToStart()
            }
            SharingButton {
                objectName: "peopleYouInvited"
                Layout.fillWidth: true
                visible: page.model.sharing
                text: "People you invited"
                onClicked: page.model.openInvites()
            }
            SharingButton {
                objectName: "stopSharing"
                Layout.fillWidth: true
                visible: page.model.sharing
                filled: false
                enabled: !page.model.busy
                text: "Stop sharing"
                onClicked: page.model.stopSharing()
            }
        }
    }
}
