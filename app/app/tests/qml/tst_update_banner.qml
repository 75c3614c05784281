import QtQuick
import QtTest
import Kelvra.Theme
import Kelvra.Testing
import "../../../features/appupdate"

TestCase {
    id: testCase
    name: "UpdateBanner"
    when: windowShown
    visible: true
    width: 440
    height: 200

    Component {
        id: fixtureComponent
        UpdateFixture {}
    }
    Component {
        id: bannerComponent
        UpdateBanner {
            width: 440
        }
    }

    property var fixture
    property var banner

    function init() {
        fixture = fixtureComponent.createObject(testCase)
        banner = bannerComponent.createObject(testCase, { update: fixture.area })
    }

    function cleanup() {
        banner.destroy()
        banner = null
        wait(0)
        fixture.destroy()
        fixture = null
    }

    function part(objectName) {
        const found = findChild(banner, objectName)
        verify(found !== null, "no " + objectName)
        return found
    }

    function test_rules_data() {
        return [
            { tag: "no update member", update: "", shown: false },
            { tag: "same build", update: '{"latestBuild": 40}', shown: false },
            { tag: "available without message or address", update: '{"latestBuild": 41, "minBuild": 0}',
              shown: true, colour: "tileFill", message: "A newer version of Kelvra is available.",
              url: "", dismissible: true },
            { tag: "available with message and address",
              update: '{"latestBuild": "41", "message": " Faster connects ", "url": "https://example.com/kelvra.deb"}',
              shown: true, colour: "tileFill", message: "Faster connects", url: "https://example.com/kelvra.deb",
              dismissible: true },
            { tag: "plain http address dropped", update: '{"latestBuild": 41, "url": "http://example.com/kelvra.deb"}',
              shown: true, colour: "tileFill", message: "A newer version of Kelvra is available.", url: "",
              dismissible: true },
            { tag: "required", update: '{"latestBuild": 45, "minBuild": 41, "url": "https://example.com/kelvra.deb"}',
              shown: true, colour: "accent", message: "This version can no longer connect.",
              url: "https://example.com/kelvra.deb", dismissible: false },
            { tag: "minimum without latest build", update: '{"minBuild": 50}', shown: false },
        ]
    }

    function test_rules(data) {
        fixture.setUpdate(data.update)
        compare(banner.visible, data.shown)
        if (!data.shown)
            return
        compare(Qt.colorEqual(part("strip").color, Theme[data.colour]), true)
        compare(part("updateMessage").text, data.message)
        compare(part("updateUrl").visible, data.url.length > 0)
        compare(part("updateButton").visible, data.url.length > 0)
        compare(part("dismissButton").visible, data.dismissible)
        if (data.url.length > 0) {
            compare(part("updateUrl").text, data.url)
            mouseClick(part("updateButton"))
            compare(fixture.openedUrl, data.url)
        }
    }

    function test_dismissed_build_stays_hidden_until_a_newer_one() {
        fixture.setUpdate('{"latestBuild": 41}')
        verify(banner.visible)
        mouseClick(part("dismissButton"))
        compare(fixture.dismissedBuild, 41)
        compare(banner.visible, false)
        fixture.setUpdate('{"latestBuild": 41, "message": "still 41"}')
        compare(banner.visible, false)
        fixture.setUpdate('{"latestBuild": 42}')
        compare(banner.visible, true)
    }

    function test_required_cannot_be_dismissed() {
        fixture.setUpdate('{"latestBuild": 41}')
        mouseClick(part("dismissButton"))
        // A later answer makes the same build required: shown, whatever was dismissed.
        fixture.setUpdate('{"latestBuild": 41, "minBuild": 41}')
        compare(banner.visible, true)
        compare(part("dismissButton").visible, false)
        fixture.area.dismiss()
        compare(banner.visible, true)
    }
}
