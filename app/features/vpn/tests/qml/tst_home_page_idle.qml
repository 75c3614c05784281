import QtQuick
import QtTest
import Kelvra.Theme
import Kelvra.Testing
import "../../presentation"
import "../../../../shared"

// The home screen costs nothing while nothing changes: no frame is drawn, and nothing hidden
// keeps moving.
TestCase {
    id: testCase
    name: "HomePageIdle"
    when: windowShown
    visible: true
    width: 420
    height: 800

    property int frames: 0
    Connections {
        target: testCase.Window.window
        function onFrameSwapped() { ++testCase.frames }
    }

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
    Component {
        id: hiddenControls
        Item {
            visible: false
            property alias control: control
            property alias pill: pill
            RoundControl { id: control; label: "Connecting"; busy: true }
            StatusPill { id: pill; y: 240; text: "Choosing a route"; busy: true; pulsing: true }
        }
    }

    // Hidden objects included.
    function findObject(item, objectName) {
        if (!item)
            return null
        if (item.objectName === objectName)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = findObject(item.children[i], objectName)
            if (found)
                return found
        }
        return null
    }

    function test_idleWindowDrawsNoFrames() {
        const fixture = createTemporaryObject(fixtureComponent, testCase)
        const page = createTemporaryObject(pageComponent, testCase, { home: fixture.model })
        waitForRendering(page)
        wait(300) // whatever the first frames started has ended
        frames = 0
        wait(1000)
        compare(frames, 0, "frames drawn while nothing changed")
    }

    function test_connectingScreenExistsOnlyWhileShown() {
        const fixture = createTemporaryObject(fixtureComponent, testCase)
        const page = createTemporaryObject(pageComponent, testCase, { home: fixture.model })
        verify(findObject(page, "connectingScreen") === null)
        fixture.setState("connecting", "DE/Frankfurt")
        verify(findObject(page, "connectingScreen") !== null)
        fixture.setState("failed", "", -1, -1, -1, "dialFailed")
        verify(findObject(page, "connectingScreen") === null)
    }

    function test_busyRingAndPulseMoveOnlyWhileSeen() {
        const holder = createTemporaryObject(hiddenControls, testCase)
        const ring = findObject(holder.control, "busyRing")
        const dot = findObject(holder.pill, "pillDot")
        verify(ring !== null && dot !== null)
        wait(300)
        compare(ring.rotation, 0, "the ring turned while hidden")
        compare(dot.opacity, 1, "the dot pulsed while hidden")

        holder.visible = true
        tryVerify(() => ring.rotation > 0, 5000, "the ring should turn while seen")
        tryVerify(() => dot.opacity < 0.9, 5000, "the dot should pulse while seen")

        holder.visible = false
        const rotation = ring.rotation
        wait(200)
        compare(ring.rotation, rotation, "the ring kept turning once hidden")
    }
}
