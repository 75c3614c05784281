import QtQuick
import QtTest
import Kelvra.Theme
import Kelvra.Testing
import "../.."

TestCase {
    id: testCase
    name: "AdDiagnosticsPage"
    when: windowShown
    visible: true
    width: 460
    height: 1400

    Component {
        id: fixtureComponent
        DiagnosticsFixture {}
    }
    Component {
        id: pageComponent
        AdDiagnosticsPage {
            width: 460
            height: 1400
        }
    }

    property var fixture
    property var page

    function init() {
        fixture = fixtureComponent.createObject(testCase)
    }

    function open() {
        page = pageComponent.createObject(testCase, { diagnostics: fixture.newModel() })
        verify(page !== null)
        waitForRendering(page)
    }

    function cleanup() {
        if (page)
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

    function click(objectName) {
        const target = item(objectName)
        verify(target.visible, objectName + " is not shown")
        mouseClick(target)
    }

    function label(objectName) {
        return findChild(item(objectName), "label").text
    }

    function egressValue(leg) {
        const row = findChild(page, "egress:" + leg)
        return row === null ? "" : findChild(row, "value").text
    }

    function chainValue(rowLabel) {
        return findChild(item("chain:" + rowLabel), "value")
    }

    function test_chain_data() {
        return [
            { tag: "ads service missing", sdk: false, ads: false, error: "",
              link: "The Mobile Ads SDK never finished initialising.", sdkText: "no", lastError: false },
            { tag: "consent fine", sdk: true, ads: true, error: "",
              link: "Consent is fine and no placement has an ad. That is the ad server declining to fill, not the app.",
              sdkText: "yes", lastError: false },
            { tag: "consent unresolved with an error", sdk: true, ads: false, error: "form unavailable",
              link: "Consent never resolved, so no ad can be requested. Everything below is a consequence of this, not a separate fault. Reported: form unavailable",
              sdkText: "yes", lastError: true },
        ]
    }

    function test_chain(data) {
        fixture.setReading(data.sdk, data.ads, data.error)
        open()
        compare(item("brokenLink").text, data.link)
        compare(chainValue("SDK initialised").text, data.sdkText)
        compare(Qt.colorEqual(chainValue("SDK initialised").color, data.sdk ? Theme.textPrimary : Theme.error), true)
        compare(Qt.colorEqual(chainValue("Can request ads").color, data.ads ? Theme.textPrimary : Theme.error), true)
        compare(chainValue("Consent status").text, "notRequired")
        compare(chainValue("Form available").text, "never asked")
        compare(chainValue("Resolve attempts").text, "0")
        compare(findChild(page, "chain:Last error") !== null, data.lastError)
    }

    function test_egress_check_shows_both_legs() {
        open()
        compare(label("runEgress"), "Check for an IPv6 leak")
        click("runEgress")
        tryVerify(() => egressValue("IPv4") === "203.0.113.7  ·  NL", 5000)
        compare(egressValue("IPv6"), "2001:db8::7  ·  NL")
        compare(Qt.colorEqual(item("egressVerdict").color, Theme.textPrimary), true)
    }

    function test_egress_check_leaking_and_no_route() {
        fixture.ipv6Country = "DE"
        open()
        click("runEgress")
        tryVerify(() => item("egressVerdict").visible, 5000)
        compare(Qt.colorEqual(item("egressVerdict").color, Theme.error), true)
        fixture.ipv6Mode = "drop"
        click("runEgress")
        tryVerify(() => egressValue("IPv6") === "no route out", 5000)
        compare(egressValue("IPv4"), "203.0.113.7  ·  NL")
    }

    function test_egress_button_busy_while_checking() {
        fixture.holdTraces = true
        open()
        click("runEgress")
        compare(label("runEgress"), "Checking…")
        compare(item("runEgress").enabled, false)
        fixture.release()
        tryCompare(item("runEgress"), "enabled", true, 5000)
        compare(label("runEgress"), "Check for an IPv6 leak")
    }

    function test_speed_check() {
        open()
        click("runSpeed")
        tryVerify(() => item("speedSummary").visible, 10000)
        compare(Qt.colorEqual(item("speedSummary").color, Theme.textPrimary), true)
        compare(label("runSpeed"), "Measure speed")
    }

    function test_speed_check_failure_in_error_colour() {
        fixture.speedFails = true
        open()
        click("runSpeed")
        tryVerify(() => item("speedSummary").visible, 10000)
        compare(Qt.colorEqual(item("speedSummary").color, Theme.error), true)
        // A failed run is kept as speed 0 for the report.
        click("sendToSupport")
        tryCompare(fixture, "sends", 1, 5000)
        compare(fixture.sentWithSpeed, true)
        compare(fixture.sentSpeed, 0)
    }

    function test_retry_refreshes_the_reading() {
        fixture.setReading(true, false)
        open()
        compare(chainValue("Can request ads").text, "no")
        click("retry")
        tryCompare(item("retryMessage"), "text", "Done. The figures above have been refreshed.", 5000)
        compare(chainValue("Can request ads").text, "yes")
        compare(chainValue("Resolve attempts").text, "1")
    }

    function test_retry_failure() {
        fixture.retryFails = true
        open()
        click("retry")
        tryCompare(item("retryMessage"), "text", "Retry failed: consent service unreachable", 5000)
    }

    function test_send_runs_a_check_first() {
        fixture.holdTraces = true
        open()
        click("sendToSupport")
        compare(item("sendToSupport").enabled, false)
        compare(fixture.sends, 0)
        fixture.release()
        tryCompare(fixture, "sends", 1, 5000)
        compare(fixture.sentEgress, "203.0.113.7 / 2001:db8::7")
        compare(fixture.sentWithSpeed, false)
        compare(item("sendToSupport").enabled, true)
    }

    function test_send_after_a_check_reuses_it() {
        open()
        click("runEgress")
        tryVerify(() => item("egressVerdict").visible, 5000)
        const traces = fixture.traceRequests
        click("sendToSupport")
        tryCompare(fixture, "sends", 1, 5000)
        compare(fixture.traceRequests, traces)
    }
}
