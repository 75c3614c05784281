import QtQuick
import QtTest
import Kelvra.Testing
import "../.."

TestCase {
    id: testCase
    name: "AddPrivateServerPage"
    when: windowShown
    visible: true
    width: 420
    height: 1000

    readonly property string link: "vless://3f5b1c2e-8a4d-4c1b-9f7e-2d6a0b9c8e71@cdn.example.org:2053?type=ws&security=tls&sni=s.example"

    Component {
        id: fixtureComponent
        AddPrivateServerFixture {}
    }
    Component {
        id: pageComponent
        AddPrivateServerPage {
            width: 420
            height: 1000
        }
    }

    property var fixture
    property var page
    property int closes: 0

    function init() {
        fixture = fixtureComponent.createObject(testCase)
        page = pageComponent.createObject(testCase, { model: fixture.model })
        page.closeRequested.connect(function () { closes += 1 })
        tryCompare(fixture, "listCalls", 1)
        waitForRendering(page)
    }

    function cleanup() {
        page.destroy()
        page = null
        wait(0)
        fixture.destroy()
        fixture = null
        closes = 0
    }

    function child(name) {
        const item = findChild(page, name)
        verify(item !== null, "no " + name)
        return item
    }

    // A paste: one edit of the whole text.
    function pasteCode(text) {
        const field = child("codeField")
        field.forceActiveFocus()
        fixture.setClipboard(text)
        field.paste()
    }

    function typeCode(text) {
        const field = child("codeField")
        field.forceActiveFocus()
        field.selectAll()
        keyClick(Qt.Key_Delete)
        for (let i = 0; i < text.length; ++i)
            keyClick(text[i])
    }

    function continueAndAdd(label) {
        mouseClick(child("continue"))
        tryVerify(function () { return child("confirmStep").visible })
        compare(child("confirmTitle").text, "Before you add this")
        if (label !== "") {
            child("labelField").forceActiveFocus()
            for (let i = 0; i < label.length; ++i)
                keyClick(label[i])
        }
        wait(50) // the step's layout settles before the click
        mouseClick(child("addServer"))
    }

    function test_blankCodeAsksForOne() {
        typeCode("   ")
        mouseClick(child("continue"))
        compare(child("codeError").text, "Enter the code you were sent.")
        verify(child("codeStep").visible)
    }

    function test_codeIsAdded() {
        typeCode("klv-abcd-efgh-ijkl")
        compare(child("codeField").text, "KLV-ABCD-EFGH-IJKL")
        continueAndAdd("Home")
        tryVerify(function () { return child("addedView").visible })
        compare(fixture.sentCode, "KLV-ABCD-EFGH-IJKL")
        compare(fixture.addedTag, "tag-new")
        compare(child("addedTitle").text, "Home added")
        tryCompare(fixture, "listCalls", 2)
        mouseClick(child("done"))
        compare(closes, 1)
    }

    function test_codeRefused_data() {
        return [
            { tag: "invalid", result: "invalid", text: "That code did not work. Check it and try again." },
            { tag: "not registered", result: "notRegistered", text: "This device is not registered yet. Connect once, then try again." },
            { tag: "unreachable", result: "unreachable", text: "Could not reach the server. Check your connection and try again." },
        ]
    }

    function test_codeRefused(data) {
        fixture.addResult = data.result
        typeCode("KLV-1111-2222-3333")
        continueAndAdd("")
        tryVerify(function () { return child("codeStep").visible })
        compare(child("codeError").text, data.text)
        compare(fixture.addedTag, "")
    }

    function test_linkIsStoredWithoutItsLabel() {
        pasteCode(link)
        compare(child("codeField").text, link) // links keep their case
        continueAndAdd("Work")
        tryVerify(function () { return child("addedView").visible })
        compare(child("addedTitle").text, "Work added")
        compare(fixture.addedLabel, "Work")
        compare(fixture.sentCode, "") // never sent to the backend
        compare(fixture.storedLinks, 1)
    }

    function test_unusableLink() {
        pasteCode("vless://nothing-here")
        continueAndAdd("")
        tryVerify(function () { return child("codeStep").visible })
        compare(child("codeError").text, "That link is not one this app can use.")
        compare(fixture.storedLinks, 0)
    }

    function test_removeMovesTheConfirmationAndRemoves() {
        verify(child("serversSection").visible)
        wait(50)
        compare(child("serverLabel:tag-b").text, "Private server")
        mouseClick(child("private-remove-tag-a"))
        verify(child("private-remove-confirm-tag-a").visible)
        mouseClick(child("private-remove-tag-b"))
        verify(!child("private-remove-confirm-tag-a").visible)
        verify(child("private-remove-confirm-tag-b").visible)
        mouseClick(child("private-remove-confirm-tag-b"))
        compare(fixture.removedTag, "tag-b")
        tryCompare(fixture, "listCalls", 2)
    }

    function test_failedRemoveSaysSo() {
        fixture.removeSucceeds = false
        mouseClick(child("private-remove-tag-a"))
        mouseClick(child("private-remove-confirm-tag-a"))
        tryCompare(child("removeError"), "text", "Could not remove it. Check your connection and try again.")
    }
}
