import QtQuick
import QtTest
import Kelvra.Testing
import "../.."

TestCase {
    id: testCase
    name: "VpnDisclosure"
    when: windowShown
    visible: true
    width: 420
    height: 900

    Component {
        id: fixtureComponent
        DisclosureFixture {}
    }
    Component {
        id: sheetComponent
        VpnDisclosureSheet {
            width: 420
            height: 900
        }
    }

    property var fixture
    property var sheet

    function init() {
        fixture = fixtureComponent.createObject(testCase)
        sheet = sheetComponent.createObject(testCase, { disclosure: fixture.disclosure })
    }

    function cleanup() {
        sheet.destroy()
        sheet = null
        wait(0)
        fixture.destroy()
        fixture = null
    }

    function test_sheetShowsTheFivePoints() {
        verify(!sheet.visible)
        fixture.ask()
        tryVerify(function () { return sheet.visible })
        waitForRendering(sheet)
        compare(findChild(sheet, "disclosureTitle").text, "Before you connect")
        compare(findChild(sheet, "pointNumber0").text, "01")
        compare(findChild(sheet, "pointNumber4").text, "05")
        compare(findChild(sheet, "point2").text, "The connection is encrypted, so others on the same network cannot read it.")
        compare(findChild(sheet, "accept").text, "I understand \u2014 continue")
    }

    function test_accept() {
        fixture.ask()
        tryVerify(function () { return sheet.visible })
        waitForRendering(sheet)
        const scroll = findChild(sheet, "sheetScroll")
        scroll.contentY = Math.max(0, scroll.contentHeight - scroll.height)
        waitForRendering(sheet)
        mouseClick(findChild(sheet, "accept"))
        tryCompare(fixture, "answer", "accepted")
        compare(fixture.storedVersion, 1)
        verify(!sheet.visible)
        // Asked again: accepted before, no sheet.
        fixture.ask()
        verify(!sheet.visible)
    }

    function test_declineStoresNothingAndComesBack() {
        fixture.ask()
        tryVerify(function () { return sheet.visible })
        waitForRendering(sheet)
        mouseClick(sheet, 10, 10) // outside the sheet: nothing
        verify(sheet.visible)
        // The content scrolls when it is taller than the sheet.
        const scroll = findChild(sheet, "sheetScroll")
        scroll.contentY = Math.max(0, scroll.contentHeight - scroll.height)
        waitForRendering(sheet)
        mouseClick(findChild(sheet, "decline"))
        tryCompare(fixture, "answer", "declined")
        compare(fixture.storedVersion, 0)
        fixture.ask()
        tryVerify(function () { return sheet.visible })
        waitForRendering(sheet)
    }
}
