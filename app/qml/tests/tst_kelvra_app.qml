import QtQuick
import QtTest

TestCase {
    name: "KelvraAppRoot"
    when: windowShown

    Loader {
        id: loader
        source: "../KelvraApp.qml"
        width: 420
        height: 760
    }

    function test_rootLoadsAndFillsTheWindow() {
        tryCompare(loader, "status", Loader.Ready)
        verify(loader.item !== null)
        compare(loader.item.width, 420)
    }
}
