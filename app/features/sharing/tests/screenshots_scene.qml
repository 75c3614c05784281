import QtQuick
import QtQuick.Controls
import Kelvra.Testing
import ".."

// The sharing screens for the screenshot program, over the scripted fixture.
Item {
    id: scene
    width: 440
    height: 860

    property alias fixture: fixture

    SharingFixture {
        id: fixture
    }
    StackView {
        id: stack
        anchors.fill: parent
    }
    Component {
        id: shareComponent
        ShareMyInternetPage {}
    }
    Component {
        id: consentComponent
        SharingConsentPage {}
    }
    Component {
        id: invitesComponent
        InvitesPage {}
    }

    function share() {
        stack.clear(StackView.Immediate)
        stack.push(shareComponent, { route: fixture.route }, StackView.Immediate)
    }
    function consent() {
        stack.push(consentComponent, {}, StackView.Immediate)
    }
    function invites() {
        stack.clear(StackView.Immediate)
        stack.push(invitesComponent, { model: fixture.route.newInvitesScreen() }, StackView.Immediate)
    }
    function createInvitation() {
        stack.currentItem.model.createInvite()
    }
}
