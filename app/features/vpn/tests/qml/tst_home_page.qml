import QtQuick
import QtTest
import Kelvra.Theme
import Kelvra.Testing
import "../../presentation"

TestCase {
    id: testCase
    name: "HomePage"
    when: windowShown
    visible: true
    width: 420
    height: 800

    Component {
        id: fixtureComponent
        HomeFixture {}
    }
    Component {
        id: pageComponent
        HomePage {
            width: 420
            height: 800
        }
    }

    property var fixture
    property var page

    function init() {
        fixture = fixtureComponent.createObject(testCase)
        page = pageComponent.createObject(testCase, { home: fixture.model })
        verify(page !== null)
    }

    function cleanup() {
        // The view goes before the state it reads.
        page.destroy()
        page = null
        wait(0)
        fixture.destroy()
        fixture = null
    }

    function visibleText(objectName) {
        const item = findVisible(page, objectName)
        verify(item !== null, "no visible " + objectName)
        return item.text
    }

    // Texts cross-fade, so a change shows after a moment.
    function expectText(objectName, expected) {
        tryVerify(() => {
            const item = findVisible(page, objectName)
            return item !== null && item.text === expected
        }, 5000, objectName + " should read " + expected)
    }

    function click(objectName) {
        waitForRendering(page)
        const item = findVisible(page, objectName)
        verify(item !== null, "no visible " + objectName)
        mouseClick(item)
    }

    function findVisible(item, objectName) {
        if (!item || !item.visible)
            return null
        if (item.objectName === objectName)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = findVisible(item.children[i], objectName)
            if (found)
                return found
        }
        return null
    }

    function test_disconnected() {
        verify(findVisible(page, "idleBody") !== null)
        expectText("controlLabel", "Connect")
        expectText("pillText", "Not connected")
        expectText("explanation", "Your traffic is leaving this device as usual.")
        expectText("locationLabel", "Automatic")
        expectText("flag", "🌐")
        verify(findVisible(page, "connectingScreen") === null)
        click("locationCard")
        compare(fixture.serverListOpened, 1)
    }

    function test_selectedLocationShowsItsFlag() {
        fixture.select("nl-1")
        expectText("locationLabel", "Amsterdam")
        expectText("flag", "🇳🇱")
    }

    function test_connecting() {
        fixture.setState("connecting", "DE/Frankfurt")
        verify(findVisible(page, "connectingScreen") !== null)
        expectText("stagePill", "Choosing a route")
        fixture.advance(850)
        expectText("stagePill", "Opening the Direct route")
        fixture.advance(850)
        expectText("stagePill", "Handing over to DE/Frankfurt")
        fixture.advance(5000)
        expectText("stagePill", "Almost ready")
        // Only a running connection can be stopped from here.
        verify(findVisible(page, "stopAndDisconnect") === null)
    }

    function test_captionsCrossFadeOnEachStage() {
        fixture.setState("connecting", "DE/Frankfurt")
        expectText("stagePill", "Choosing a route")
        const pill = findVisible(page, "stagePill")
        const line = findVisible(page, "stageExplanation")
        compare(pill.opacity, 1)
        compare(line.opacity, 1)
        // The lowest opacity each reaches, however late this test looks.
        const lowest = { pill: 1, line: 1 }
        pill.opacityChanged.connect(() => lowest.pill = Math.min(lowest.pill, pill.opacity))
        line.opacityChanged.connect(() => lowest.line = Math.min(lowest.line, line.opacity))
        fixture.advance(850)
        expectText("stagePill", "Opening the Direct route")
        tryCompare(pill, "opacity", 1, 5000)
        tryCompare(line, "opacity", 1, 5000)
        verify(lowest.pill < 1 && lowest.line < 1, "the old captions faded out")
    }

    // The captions run to two or three lines; the control above them stays where it is through
    // every stage and when the stop is offered, at the window's size and at its smallest.
    function test_theControlStaysStillThroughEveryStage_data() {
        return [{ tag: "window", width: 420, height: 760 }, { tag: "smallest", width: 360, height: 640 }]
    }
    function test_theControlStaysStillThroughEveryStage(data) {
        page.width = data.width
        page.height = data.height
        fixture.setState("connected", "DE/Frankfurt", 0)
        fixture.setAdPending(true)
        tryVerify(() => findVisible(page, "connectingControl") !== null, 5000)
        const control = findVisible(page, "connectingControl")
        const tops = []
        const captionHeights = []
        const settle = () => {
            tryVerify(() => visibleText("stagePill") === fixture.model.stagePill
                      && visibleText("stageExplanation") === fixture.model.stageExplanation, 5000)
            waitForRendering(page)
            tops.push(control.mapToItem(page, 0, 0).y)
        }
        for (let stage = 0; stage < 5; ++stage) {
            if (stage > 0)
                fixture.advance(850)
            settle()
            captionHeights.push(findVisible(page, "stageExplanation").implicitHeight)
        }
        compare(visibleText("stagePill"), "Almost ready")
        verify(new Set(captionHeights).size > 1, "the captions differ in height: " + captionHeights)
        fixture.advance(6000)
        tryVerify(() => findVisible(page, "stopAndDisconnect") !== null, 5000)
        settle()
        for (const top of tops)
            fuzzyCompare(top, tops[0], 0.5, "the control's top at each stage: " + tops)
    }

    function test_connectedWithTimeAndSpeeds() {
        fixture.setState("connected", "NL/Amsterdam", 3725, 1250000, 48400)
        verify(findVisible(page, "connectedBody") !== null)
        expectText("controlSecondLine", "01:02:05")
        expectText("pillText", "Encrypted · Amsterdam")
        expectText("speeds", "↓ 1.3 MB/s    ↑ 48 kB/s")
        fixture.advance(1000)
        expectText("controlSecondLine", "01:02:06")
        click("controlTapArea")
        compare(fixture.toggles, 1)
    }

    function test_connectedWithoutStartTimeShowsZero() {
        fixture.setState("connected", "NL/Amsterdam")
        expectText("controlSecondLine", "00:00:00")
        fixture.advance(3000)
        expectText("controlSecondLine", "00:00:00")
    }

    function test_tapHoldsTheConnectingScreenForItsMinimum() {
        fixture.holdToggles(true)
        click("controlTapArea")
        compare(fixture.toggles, 1)
        verify(findVisible(page, "connectingScreen") !== null)
        fixture.setState("connected", "NL/Amsterdam", 0)
        fixture.releaseToggle()
        fixture.advance(3000)
        verify(findVisible(page, "connectingScreen") !== null)
        fixture.advance(400)
        verify(findVisible(page, "connectingScreen") === null)
        verify(findVisible(page, "connectedBody") !== null)
    }

    function test_adStepKeepsTheScreenAndOffersStop() {
        fixture.setState("connected", "NL/Amsterdam", 0)
        fixture.setAdPending(true)
        verify(findVisible(page, "connectingScreen") !== null)
        verify(findVisible(page, "stopAndDisconnect") === null)
        fixture.advance(6000)
        click("stopAndDisconnect")
        compare(fixture.toggles, 1)
    }

    function test_failed() {
        fixture.holdToggles(true)
        click("controlTapArea")
        fixture.setState("failed", "", -1, -1, -1, "dialFailed")
        // A refused connect removes the connecting screen at once.
        verify(findVisible(page, "connectingScreen") === null)
        verify(findVisible(page, "failedBody") !== null)
        expectText("controlLabel", "Try again")
        expectText("pillText", "Couldn't reach Automatic")
        expectText("explanation", "Tap to try again, or choose another location.")
        expectText("failedAction", "Choose another location")
        click("failedAction")
        compare(fixture.serverListOpened, 1)
        compare(fixture.openedUrl, "")
    }

    function test_tunnelServiceUnreachableSaysWhichAndWhatToDo_data() {
        return [
            { tag: "service stopped", reason: "tunnelServiceNotRunning", pill: "Tunnel service not running",
              does: "sudo systemctl start netextd" },
            { tag: "user outside the group", reason: "tunnelServiceAccessDenied", pill: "No access to the tunnel service",
              does: "sudo adduser $USER netdev\", log out and back in" },
        ]
    }

    function test_tunnelServiceUnreachableSaysWhichAndWhatToDo(data) {
        fixture.setState("failed", "DE/Frankfurt", -1, -1, -1, data.reason)
        verify(findVisible(page, "failedBody") !== null)
        expectText("pillText", data.pill)
        tryVerify(() => visibleText("explanation").indexOf(data.does) > 0, 5000, "the explanation says what to do")
        verify(visibleText("explanation").indexOf("Frankfurt") < 0)
        expectText("controlLabel", "Try again")
        // Another location cannot mend the service: the main button leads to its help.
        expectText("failedAction", "Show me how")
        click("failedAction")
        compare(fixture.openedUrl, "file:///usr/share/doc/kelvra/README.md#tunnel-service")
        compare(fixture.serverListOpened, 0)
    }

    // The service's group is read once per refusal, and the window goes on while it is read: the
    // built-in group is named until the read answers, and an answer for a refusal that has ended
    // changes nothing.
    function test_theServicesGroupIsReadOncePerRefusal() {
        const refuse = () => fixture.setState("failed", "", -1, -1, -1, "tunnelServiceAccessDenied")
        const names = group => {
            const item = findVisible(page, "explanation")
            return item !== null && item.text.indexOf("sudo adduser $USER " + group + "\"") > 0
        }
        refuse()
        compare(fixture.serviceGroupReads, 1)
        tryVerify(() => names("netdev"), 5000, "the built-in group is named until the read answers")
        fixture.answerServiceGroup(1, "kelvra-users")
        tryVerify(() => names("kelvra-users"), 5000, "the group read is named")
        refuse()
        compare(fixture.serviceGroupReads, 1)
        fixture.setState("disconnected")
        refuse()
        compare(fixture.serviceGroupReads, 2)
        tryVerify(() => names("netdev"), 5000, "a new refusal names the built-in group until read")
        fixture.setState("disconnected")
        refuse()
        compare(fixture.serviceGroupReads, 3)
        fixture.answerServiceGroup(2, "stale-group")
        verify(fixture.model.explanation.indexOf("stale-group") < 0, "an ended refusal's read is dropped")
        fixture.answerServiceGroup(3, "fresh-group")
        tryVerify(() => names("fresh-group"), 5000, "the current refusal's read is named")
    }

    // A socket whose group has no name: the window names the group's number, not the built-in
    // name, and offers no adduser command that could not work.
    function test_aGroupWithoutANameIsNamedByItsNumber() {
        fixture.setState("failed", "", -1, -1, -1, "tunnelServiceAccessDenied")
        const reads = fixture.serviceGroupReads
        fixture.answerServiceGroupNumber(reads, 4321)
        tryVerify(() => visibleText("explanation").indexOf("group 4321 ") > 0, 5000, "the number is named")
        verify(visibleText("explanation").indexOf("netdev") < 0, visibleText("explanation"))
        verify(visibleText("explanation").indexOf("sudo adduser") < 0, visibleText("explanation"))
        expectText("failedAction", "Show me how")
    }

    function test_approvalNeeded() {
        fixture.setState("failed", "", -1, -1, -1, "extensionNeedsApproval")
        verify(findVisible(page, "approvalBody") !== null)
        verify(visibleText("approvalText").indexOf("on this computer") > 0)
        expectText("approvalCommand", "netextctl approve com.kelvravpn.app.XrayTunnel")
        click("openApprovalHelp")
        compare(fixture.openedUrl, "file:///usr/share/doc/kelvra/README.md#tunnel-service")
        click("approvedConnect")
        compare(fixture.toggles, 1)
    }

    // At the window's own width and at its narrowest, the approval help keeps the same margin on
    // both sides: the command wraps rather than pushing the button off the page.
    function test_approvalHelpFitsTheWindow_data() {
        return [{ tag: "window", width: 420 }, { tag: "narrowest", width: 360 }]
    }
    function test_approvalHelpFitsTheWindow(data) {
        page.width = data.width
        page.height = 760
        fixture.setState("failed", "", -1, -1, -1, "extensionNeedsApproval")
        const button = findVisible(page, "openApprovalHelp")
        verify(button !== null)
        waitForRendering(page)
        const box = findVisible(page, "approvalCommandBox")
        for (const item of [button, box]) {
            const left = item.mapToItem(page, 0, 0).x
            const right = page.width - (left + item.width)
            verify(left >= 16, item.objectName + " starts " + left + " px from the left edge")
            verify(right >= 16, item.objectName + " ends " + right + " px from the right edge")
        }
        const buttonLeft = button.mapToItem(page, 0, 0).x
        fuzzyCompare(page.width - (buttonLeft + button.width), buttonLeft, 1)
    }

    // At the window's minimum size (360x640) every state of the home screen stays whole: its
    // body sits between the title and the tab bar.
    function test_wholeAtTheMinimumSize_data() {
        return [
            { tag: "idle", phase: "idle", reason: "", body: "idleBody" },
            { tag: "connected", phase: "connected", reason: "", body: "connectedBody" },
            { tag: "failed", phase: "failed", reason: "", body: "failedBody" },
            { tag: "approval", phase: "failed", reason: "extensionNeedsApproval", body: "approvalBody" },
        ]
    }
    function test_wholeAtTheMinimumSize(data) {
        page.width = 360
        page.height = 640
        if (data.phase !== "idle")
            fixture.setState(data.phase, "", -1, -1, -1, data.reason)
        tryVerify(() => findVisible(page, data.body) !== null, 5000)
        waitForRendering(page)
        const body = findVisible(page, data.body)
        const title = findVisible(page, "title")
        const tabs = findVisible(page, "tabBar")
        const top = body.mapToItem(page, 0, 0).y
        const bottom = top + body.height
        const titleBottom = title.mapToItem(page, 0, 0).y + title.height
        const tabsTop = tabs.mapToItem(page, 0, 0).y
        verify(top >= titleBottom, data.body + " starts at " + top + ", under the title's end at " + titleBottom)
        verify(bottom <= tabsTop, data.body + " ends at " + bottom + ", over the tab bar at " + tabsTop)
    }

    function test_tabsOpenLocationsAndSettings() {
        click("locationsTab")
        click("settingsTab")
        compare(fixture.serverListOpened, 1)
        compare(fixture.settingsOpened, 1)
    }

    function test_darkThemeHasNoAurora() {
        Theme.dark = true
        tryCompare(Theme, "showAurora", false)
        Theme.dark = false
        tryCompare(Theme, "showAurora", true)
    }
}
