import QtQuick
import QtQuick.Controls
import Kelvra.Theme
import "../features/sharing"

// The root view: the app shell on the root route; every other screen is pushed over it.
Item {
    id: app
    objectName: "kelvraApp"

    // Screens pushed by name ("servers", "settings", "privacyCheck") once they are built.
    property var pages: ({
        "sharing": sharingPage
    })

    Component {
        id: sharingPage
        ShareMyInternetPage {
            route: sharingRoute
        }
    }

    function open(name) {
        const page = app.pages[name]
        if (page)
            stack.push(page)
    }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: AppShell {
            home: homeModel
        }
    }

    Connections {
        target: shellNavigation
        function onOpenRequested(name) { app.open(name) }
    }
}
