import QtQuick
import QtTest
import Kelvra.Testing
import "../.."

TestCase {
    id: testCase
    name: "PrivacyCheckPage"
    when: windowShown
    visible: true
    width: 420
    height: 900

    Component {
        id: fixtureComponent
        PrivacyFixture {}
    }
    Component {
        id: pageComponent
        PrivacyCheckPage {
            width: 420
            height: 900
        }
    }

    property var fixture
    property var page

    function open(connected) {
        fixture = fixtureComponent.createObject(testCase)
        fixture.build(connected)
        page = pageComponent.createObject(testCase, { check: fixture.model })
        waitForRendering(page)
    }

    function cleanup() {
        page.destroy()
        page = null
        wait(0)
        fixture.destroy()
        fixture = null
    }

    function child(name) {
        const item = findChild(page, name)
        verify(item !== null, "no " + name)
        return item
    }

    function test_neverRunsByItself() {
        open(false)
        compare(fixture.runs, 0)
        verify(child("notConnectedNote").visible)
        verify(!child("resultPanel").visible)
        compare(child("run").text, "Run the check")
    }

    function test_verdicts_data() {
        return [
            { tag: "leak", v4: "198.51.100.7 DE", v6: "2001:db8::1 US", leaking: true,
              line4: "198.51.100.7 \u00b7 DE", line6: "2001:db8::1 \u00b7 US",
              verdict: "Leak. IPv4 leaves from DE but IPv6 leaves from US \u2014 that second one is your real location, and it is what ad and geolocation services will see." },
            { tag: "no IPv6", v4: "198.51.100.7 DE", v6: "", leaking: false,
              line4: "198.51.100.7 \u00b7 DE", line6: "Nothing left the device this way",
              verdict: "IPv6 did not leave the device. Everything is going out over IPv4, through the tunnel \u2014 nothing to attribute to your real address." },
            { tag: "same place", v4: "198.51.100.7 NL", v6: "2001:db8::1 NL", leaking: false,
              line4: "198.51.100.7 \u00b7 NL", line6: "2001:db8::1 \u00b7 NL",
              verdict: "Both families leave from NL. No country-level leak." },
        ]
    }

    function test_verdicts(data) {
        open(true)
        verify(!child("notConnectedNote").visible)
        mouseClick(child("run"))
        compare(child("run").text, "Checking\u2026")
        verify(!child("run").enabled)
        fixture.answer(data.v4, data.v6)
        tryCompare(child("run"), "enabled", true)
        verify(child("resultPanel").visible)
        compare(child("ipv4Line").text, data.line4)
        compare(child("ipv6Line").text, data.line6)
        compare(child("verdict").text, data.verdict)
        compare(child("verdict").inErrorColour, data.leaking)
    }

    function test_secondRunKeepsTheFirstResultAndShowsAnError() {
        open(true)
        mouseClick(child("run"))
        fixture.answer("198.51.100.7 DE", "")
        tryCompare(child("run"), "enabled", true)
        mouseClick(child("run"))
        verify(child("resultPanel").visible)
        fixture.fail("network down")
        tryCompare(child("run"), "enabled", true)
        compare(child("error").text, "The check could not finish: network down")
        compare(child("ipv4Line").text, "198.51.100.7 \u00b7 DE")
        compare(fixture.runs, 2)
    }
}
