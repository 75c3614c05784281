import QtQuick
import QtTest
import Kelvra.Theme
import Kelvra.Testing
import "../.."

TestCase {
    id: testCase
    name: "SettingsPage"
    when: windowShown
    visible: true
    width: 440
    height: 1100

    Component {
        id: fixtureComponent
        SettingsFixture {}
    }
    Component {
        id: pageComponent
        SettingsPage {
            width: 440
            height: 1100
        }
    }

    property var fixture
    property var page

    function init() {
        fixture = fixtureComponent.createObject(testCase)
    }

    function open() {
        page = pageComponent.createObject(testCase, { settings: fixture.newModel() })
        verify(page !== null)
        waitForRendering(page)
    }

    function close() {
        page.destroy()
        page = null
        wait(0)
    }

    function cleanup() {
        if (page)
            close()
        fixture.destroy()
        fixture = null
    }

    function item(objectName) {
        const found = findChild(page, objectName)
        verify(found !== null, "no " + objectName)
        return found
    }

    function tap(objectName) {
        const target = item(objectName)
        verify(target.visible, objectName + " is not shown")
        mouseClick(target)
    }

    function test_rows_data() {
        return [
            { tag: "enter a code", row: "enterCode", opens: "addPrivateServer" },
            { tag: "import a link", row: "importLink", opens: "addPrivateServer" },
            { tag: "share my internet", row: "shareMyInternet", opens: "sharing" },
            { tag: "privacy check", row: "privacyCheck", opens: "privacyCheck" },
            { tag: "privacy policy", row: "privacyPolicy", opens: "https://privacy.example/" },
            { tag: "terms of service", row: "termsOfService", opens: "https://terms.example/" },
        ]
    }

    // The external-link marks and the chevrons line up in one column.
    function test_rowMarksLineUp() {
        open()
        const centres = []
        for (const name of ["privacyCheck", "privacyPolicy", "termsOfService", "enterCode"]) {
            const mark = findChild(item(name), "mark")
            verify(mark !== null && mark.visible, "no mark on " + name)
            centres.push(mark.mapToItem(page, mark.width / 2, 0).x)
        }
        for (const centre of centres)
            fuzzyCompare(centre, centres[0], 0.5)
    }

    function test_rows(data) {
        open()
        tap(data.row)
        compare(fixture.opened, [data.opens])
    }

    // The large title, then the round button with the cross that closes the screen, as on the
    // server list.
    function test_theCrossAfterTheTitleClosesTheScreen() {
        open()
        const cross = item("close")
        const title = item("title")
        compare(cross.glyph, "\u2715")
        verify(cross.mapToItem(page, 0, 0).x >= title.mapToItem(page, 0, 0).x + title.width,
               "the cross sits after the title")
        let closes = 0
        page.closeRequested.connect(() => closes += 1)
        tap("close")
        compare(closes, 1)
    }

    function test_title_footer_and_notifications() {
        open()
        compare(item("title").text, "Settings")
        compare(item("version").text, "Kelvra 1.0.12")
        verify(item("notifications").line.indexOf("no push service") >= 0)
    }

    function test_ad_privacy_row_data() {
        return [
            { tag: "required", answer: "yes", shown: true },
            { tag: "not required", answer: "no", shown: false },
            { tag: "query fails", answer: "fails", shown: false },
        ]
    }

    function test_ad_privacy_row(data) {
        fixture.optionsRequired = data.answer
        open()
        tryCompare(item("adPrivacy"), "visible", data.shown, 5000)
    }

    function test_ad_privacy_row_disabled_while_the_form_is_open() {
        fixture.optionsRequired = "yes"
        open()
        tryCompare(item("adPrivacy"), "visible", true, 5000)
        tap("adPrivacy")
        compare(fixture.privacyFormsShown, 1)
        compare(item("adPrivacy").enabled, false)
        tap("adPrivacy")
        compare(fixture.privacyFormsShown, 1)
        // The form's failure is swallowed and the row comes back.
        fixture.release()
        tryCompare(item("adPrivacy"), "enabled", true, 5000)
    }

    function test_fifth_tap_opens_diagnostics() {
        open()
        for (let i = 0; i < 4; ++i)
            tap("version")
        compare(fixture.opened, [])
        tap("version")
        compare(fixture.opened, ["diagnostics"])
        // The count starts again.
        for (let i = 0; i < 4; ++i)
            tap("version")
        compare(fixture.opened, ["diagnostics"])
    }

    function test_tap_count_restarts_with_the_screen() {
        open()
        for (let i = 0; i < 4; ++i)
            tap("version")
        close()
        open()
        tap("version")
        compare(fixture.opened, [])
    }
}
