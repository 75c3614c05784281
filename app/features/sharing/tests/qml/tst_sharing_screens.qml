import QtQuick
import QtQuick.Controls
import QtTest
import Kelvra.Testing
import "../.."

TestCase {
    id: testCase
    name: "SharingScreens"
    when: windowShown
    visible: true
    width: 420
    height: 900

    Component {
        id: fixtureComponent
        SharingFixture {}
    }
    Component {
        id: stackComponent
        StackView {
            width: 420
            height: 900
        }
    }
    Component {
        id: shareComponent
        ShareMyInternetPage {}
    }

    property var fixture
    property var stack

    function init() {
        fixture = fixtureComponent.createObject(testCase)
        stack = stackComponent.createObject(testCase)
    }

    function cleanup() {
        stack.destroy()
        stack = null
        wait(0)
        fixture.destroy()
        fixture = null
    }

    function openShare() {
        const page = stack.push(shareComponent, { route: fixture.route }, StackView.Immediate)
        waitForRendering(page)
        return page
    }

    function child(item, name) {
        const found = findChild(item, name)
        verify(found !== null, "no " + name)
        return found
    }

    function tap(item, name) {
        const target = child(item, name)
        verify(target.visible, name + " is hidden")
        mouseClick(target)
    }

    // Through the consent screen; answers with the button given.
    function answerConsent(button) {
        tryVerify(() => stack.currentItem.objectName === "sharingConsentPage" && !stack.busy)
        const consent = stack.currentItem
        waitForRendering(consent)
        compare(child(consent, "portsNote").text,
            "Mail, file sharing and a few other ports never leave your connection. That cannot be switched off.")
        tap(consent, button)
        tryVerify(() => stack.currentItem.objectName === "shareMyInternetPage" && !stack.busy)
    }

    function test_start_after_consent() {
        const page = openShare()
        compare(child(page, "heading").text, "You are not sharing")
        tap(page, "startSharing")
        answerConsent("turnItOn")
        tryCompare(child(page, "heading"), "text", "You are sharing")
        compare(fixture.startCalls, 1)
        compare(child(page, "peopleFact").text, "Nobody has access yet")
        verify(!child(page, "problem").visible)
        verify(child(page, "stopSharing").enabled)
    }

    function test_not_now_sends_nothing() {
        const page = openShare()
        tap(page, "startSharing")
        answerConsent("notNow")
        wait(50)
        compare(fixture.startCalls, 0)
        compare(child(page, "heading").text, "You are not sharing")
    }

    function test_start_problems_data() {
        return [
            { tag: "503", answer: "noCapacity", refuses: false,
              problem: "No room to start right now. Try again in a little while." },
            { tag: "409", answer: "alreadySharing", refuses: false,
              problem: "This account is already sharing on another device." },
            { tag: "ok without a configuration", answer: "okWithoutConfig", refuses: false,
              problem: "Could not reach the server. Nothing has changed." },
            { tag: "the host's engine refuses", answer: "ok", refuses: true,
              problem: "This computer could not start sharing: its proxy engine refused the sharing setup. Nothing has changed." },
        ]
    }

    function test_start_problems(data) {
        fixture.startAnswer = data.answer
        fixture.hostRefuses = data.refuses
        const page = openShare()
        tap(page, "startSharing")
        answerConsent("turnItOn")
        tryCompare(child(page, "problem"), "text", data.problem)
        verify(child(page, "problem").visible)
        compare(child(page, "heading").text, "You are not sharing")
        // The refused start dropped the backend's assignment.
        compare(fixture.stopCalls, data.refuses ? 1 : 0)
        verify(child(page, "startSharing").enabled)
    }

    function test_blocked_while_connected() {
        fixture.setConnected(true)
        const page = openShare()
        verify(!child(page, "startSharing").enabled)
        verify(child(page, "blockedFact").visible)
        compare(child(page, "blockedFact").text,
            "Disconnect first. You cannot use somebody else's connection and lend your own at the same time.")
        mouseClick(child(page, "startSharing"))
        wait(50)
        compare(stack.depth, 1)
        fixture.setConnected(false)
        tryVerify(() => child(page, "startSharing").enabled)
        verify(!child(page, "blockedFact").visible)
    }

    function test_people_count_data() {
        return [
            { tag: "nobody", people: 0, text: "Nobody has access yet" },
            { tag: "one", people: 1, text: "One person has access" },
            { tag: "three", people: 3, text: "3 people have access" },
        ]
    }

    function test_people_count(data) {
        const page = openShare()
        fixture.backendSharingWith(data.people)
        tryCompare(child(page, "heading"), "text", "You are sharing")
        tryCompare(child(page, "peopleFact"), "text", data.text)
    }

    function test_stop() {
        fixture.backendSharingWith(2)
        tryVerify(() => fixture.sharing)
        const page = openShare()
        compare(child(page, "heading").text, "You are sharing")
        tap(page, "stopSharing")
        tryCompare(child(page, "heading"), "text", "You are not sharing")
        compare(fixture.stopCalls, 1)
        verify(!fixture.sharing)
    }

    function openInvites() {
        fixture.backendSharingWith(1)
        tryVerify(() => fixture.sharing)
        const share = openShare()
        tap(share, "peopleYouInvited")
        tryVerify(() => stack.currentItem.objectName === "invitesPage" && !stack.busy)
        const page = stack.currentItem
        tryVerify(() => !child(page, "loading").visible)
        waitForRendering(page)
        return page
    }

    function rowSubtitle(page, name) {
        return child(child(page, name), "rowSubtitle").text
    }

    function test_invites_listed() {
        const page = openInvites()
        compare(child(child(page, "invite:i-1"), "rowTitle").text, "Anna")
        compare(rowSubtitle(page, "invite:i-1"), "In use")
        compare(child(child(page, "invite:i-2"), "rowTitle").text, "Invitation")
        compare(rowSubtitle(page, "invite:i-2"), "Not used yet")
        compare(rowSubtitle(page, "invite:i-3"), "Withdrawn")
        verify(!child(child(page, "invite:i-3"), "withdraw").visible)
        verify(child(page, "linksHeading").visible)
        compare(child(child(page, "link:l-1"), "rowTitle").text, "Emergency link")
        compare(rowSubtitle(page, "link:l-1"), "Active")
        compare(rowSubtitle(page, "link:l-2"), "Withdrawn")
        verify(!child(page, "nobodyYet").visible)
        verify(!child(page, "message").visible)
    }

    function test_invites_unreachable_links_listed() {
        fixture.invitesAnswer = "unreachable"
        const page = openInvites()
        tryCompare(child(page, "message"), "text", "Could not reach the server.")
        verify(child(page, "nobodyYet").visible)
        verify(child(page, "linksHeading").visible)
        verify(child(page, "link:l-1").visible)
    }

    function test_no_links_no_section() {
        fixture.invitesAnswer = "empty"
        fixture.linksAnswer = "empty"
        const page = openInvites()
        verify(child(page, "nobodyYet").visible)
        verify(!child(page, "linksHeading").visible)
    }

    function test_create_invitation_shows_code_once() {
        const page = openInvites()
        const loads = fixture.invitesCalls
        tap(page, "createInvitation")
        const dialog = child(page, "codeDialog")
        tryVerify(() => dialog.opened)
        compare(child(dialog.contentItem, "code").text, "KLV-7Q4M-2XPA-9KDF")
        mouseClick(child(dialog.contentItem, "copyAndClose"))
        tryVerify(() => !dialog.visible)
        tryCompare(fixture, "invitesCalls", loads + 1)
        tryVerify(() => findChild(page, "invite:i-new") !== null)
    }

    function test_create_invitation_without_code() {
        fixture.createdWithCode = false
        const page = openInvites()
        tap(page, "createInvitation")
        tryCompare(child(page, "message"), "text", "Could not create an invitation.")
        verify(!child(page, "codeDialog").visible)
    }

    function test_create_link() {
        const page = openInvites()
        tap(page, "createLink")
        const dialog = child(page, "linkDialog")
        tryVerify(() => dialog.opened)
        compare(child(dialog.contentItem, "url").text, "https://links.example.net/s/7Q4M2XPA9KDF#key=Zm9vYmFyYmF6")
        mouseClick(child(dialog.contentItem, "copyLinkAndClose"))
        tryVerify(() => !dialog.visible)
        tryVerify(() => findChild(page, "link:l-new") !== null)
    }

    function test_withdraw_data() {
        return [
            { tag: "redeemed invitation", row: "invite:i-1", title: "Withdraw this invitation?",
              text: "The person using it will be disconnected and will not be able to connect again.", succeeds: true },
            { tag: "unused invitation", row: "invite:i-2", title: "Withdraw this invitation?",
              text: "The code stops working. Nobody has used it yet.", succeeds: true },
            { tag: "link", row: "link:l-1", title: "Withdraw this link?",
              text: "It stops working. Anybody using it is disconnected, and they cannot connect again without a new one.",
              succeeds: true },
            { tag: "the backend refuses", row: "invite:i-2", title: "Withdraw this invitation?",
              text: "The code stops working. Nobody has used it yet.", succeeds: false },
        ]
    }

    function test_withdraw(data) {
        fixture.revokeSucceeds = data.succeeds
        const page = openInvites()
        tap(child(page, data.row), "withdraw")
        const dialog = child(page, "withdrawDialog")
        tryVerify(() => dialog.opened)
        compare(child(dialog.contentItem, "dialogTitle").text, data.title)
        compare(child(dialog.contentItem, "withdrawText").text, data.text)
        // "Keep it" withdraws nothing.
        mouseClick(child(dialog.contentItem, "keepIt"))
        tryVerify(() => !dialog.visible)
        compare(fixture.revoked, "")
        tap(child(page, data.row), "withdraw")
        tryVerify(() => dialog.opened)
        mouseClick(child(dialog.contentItem, "confirmWithdraw"))
        tryCompare(fixture, "revoked", data.row.split(":")[1])
        if (data.succeeds) {
            tryVerify(() => {
                const row = findChild(page, data.row)
                return row !== null && findChild(row, "rowSubtitle").text === "Withdrawn"
            })
            verify(!child(page, "message").visible)
        } else {
            tryCompare(child(page, "message"), "text", "Could not withdraw it. Nothing has changed.")
        }
    }
}
