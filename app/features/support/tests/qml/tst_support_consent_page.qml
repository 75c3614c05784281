import QtQuick
import QtTest
import Kelvra.Theme
import Kelvra.Testing
import "../.."

TestCase {
    id: testCase
    name: "SupportConsentPage"
    when: windowShown
    visible: true
    width: 460
    height: 1200

    Component {
        id: fixtureComponent
        ConsentFixture {}
    }
    Component {
        id: pageComponent
        SupportConsentPage {
            width: 460
            height: 1200
        }
    }

    property var fixture
    property var page
    readonly property string report: "Kelvra 1.0.12 (40) · linux Debian GNU/Linux 12 (bookworm), kernel 6.1.0-28-amd64\n"
        + "Time zone: Europe/Berlin · Locale: en_US\n"
        + "Connected: p1 (DE) · 01:02:03"

    function init() {
        fixture = fixtureComponent.createObject(testCase)
        page = pageComponent.createObject(testCase, { consent: fixture.model })
        verify(page !== null)
        waitForRendering(page)
    }

    function cleanup() {
        page.destroy()
        page = null
        wait(0)
        fixture.destroy()
        fixture = null
    }

    function item(objectName) {
        const found = findChild(page, objectName)
        verify(found !== null, "no " + objectName)
        return found
    }

    function label(objectName) {
        return findChild(item(objectName), "label").text
    }

    function typeNote(text) {
        const note = item("note")
        note.forceActiveFocus()
        note.text = text
    }

    function test_shows_the_report_word_for_word() {
        compare(item("heading").text, "Nothing has been sent yet.")
        compare(item("body").text, report)
        compare(fixture.sentBodies.length, 0)
        typeNote("   it drops every hour  ")
        compare(item("body").text, report + "\n\nNote: it drops every hour")
        typeNote("   ")
        compare(item("body").text, report)
    }

    function test_sends_exactly_the_text_shown() {
        typeNote("  slow at night ")
        const shown = item("body").text
        mouseClick(item("send"))
        tryVerify(() => fixture.sentBodies.length === 1, 5000)
        compare(fixture.sentBodies[0], shown)
        tryCompare(item("resultText"), "text",
            "Sent. Thank you — this is the only way we learn what a line in your country actually does.", 5000)
        compare(label("send"), "Sent")
        compare(item("send").enabled, false)
        compare(item("note").enabled, false)
        // Once sent, nothing more goes out.
        mouseClick(item("send"))
        wait(50)
        compare(fixture.sentBodies.length, 1)
    }

    function test_results_data() {
        return [
            { tag: "not registered", status: 200, registered: false, requests: 0,
              text: "This install has not reached our server yet, so there is nowhere to send to. Copy the report instead and send it another way.",
              colour: "textSecondary" },
            { tag: "failed", status: 500, registered: true, requests: 1,
              text: "It did not go through. Try again, or copy the report and send it another way.",
              colour: "error" },
        ]
    }

    function test_results(data) {
        fixture.status = data.status
        fixture.registered = data.registered
        mouseClick(item("send"))
        tryCompare(item("resultText"), "text", data.text, 5000)
        compare(fixture.sentBodies.length, data.requests)
        compare(Qt.colorEqual(item("resultText").color, Theme[data.colour]), true)
        // After these results the user may try again.
        compare(label("send"), "Send this to support")
        compare(item("send").enabled, true)
        compare(item("note").enabled, true)
        fixture.status = 200
        fixture.registered = true
        mouseClick(item("send"))
        tryVerify(() => label("send") === "Sent", 5000)
    }

    function test_busy_while_sending() {
        fixture.holdSends = true
        mouseClick(item("send"))
        compare(label("send"), "Sending…")
        compare(item("send").enabled, false)
        compare(item("note").enabled, false)
        compare(item("resultBanner").visible, false)
        fixture.release()
        tryCompare(item("resultBanner"), "visible", true, 5000)
    }

    function test_copy_instead_of_sending() {
        typeNote("see above")
        mouseClick(item("copy"))
        compare(fixture.copied, item("body").text)
        compare(item("copiedNotice").visible, true)
        fixture.advance(3999)
        compare(item("copiedNotice").visible, true)
        fixture.advance(1)
        compare(item("copiedNotice").visible, false)
        compare(fixture.sentBodies.length, 0)
    }
}
