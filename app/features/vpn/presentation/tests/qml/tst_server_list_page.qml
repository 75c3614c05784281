import QtQuick
import QtTest
import Kelvra.Testing
import "../.."

TestCase {
    id: testCase
    name: "ServerListPage"
    when: windowShown
    visible: true
    width: 420
    height: 900

    Component {
        id: fixtureComponent
        ServerListFixture {}
    }
    Component {
        id: pageComponent
        ServerListPage {
            width: 420
            height: 900
        }
    }

    property var fixture
    property var page
    property int closes: 0

    function open(empty) {
        fixture = fixtureComponent.createObject(testCase)
        fixture.build(empty)
        page = pageComponent.createObject(testCase, { servers: fixture.model })
        page.closeRequested.connect(function () { closes += 1 })
        verify(page !== null)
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

    function row(title) {
        const item = findChild(page, "row:" + title)
        verify(item !== null, "no row " + title)
        return item
    }

    function test_rowsWithPrivateAndImported() {
        open(false)
        compare(findChild(page, "header").text, "Locations")
        verify(!findChild(page, "emptyState").visible)
        compare(findChild(row("Frankfurt"), "flag").text, "\u{1F1E9}\u{1F1EA}")
        compare(findChild(row("Finland"), "secondLine").text, "Helsinki")
        compare(findChild(row("Mum's flat"), "secondLine").text, "Germany")
        verify(row("Someone you know") !== null)
        compare(findChild(row("Someone you know"), "flag").text, "\u{1F310}")
        compare(findChild(page, "sharedHeading").text, "SHARED WITH YOU")
        // The selected profile is framed and marked.
        verify(row("Amsterdam").isSelected)
        verify(findChild(row("Amsterdam"), "selectedMark") !== null)
        verify(!row("Frankfurt").isSelected)
        // An ad slot after the sixth row and one after the last.
        verify(findChild(page, "adSlot0") !== null)
        verify(findChild(page, "adSlot1") !== null)
    }

    function test_tapSelects() {
        open(false)
        mouseClick(row("Stockholm"))
        compare(fixture.selectedId, "se-1")
    }

    function test_emptyState() {
        open(true)
        verify(findChild(page, "emptyState").visible)
        compare(findChild(page, "emptyTitle").text, "No locations yet")
        compare(findChild(page, "emptyText").text,
                "We could not reach our servers to list them. Check your connection and try again.")
        mouseClick(findChild(page, "goBack"))
        compare(closes, 1)
    }
}
