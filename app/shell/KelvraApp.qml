import QtQuick
import QtQuick.Controls
import Kelvra.Theme
import "../features/settings"
import "../features/support"
import "../features/appupdate"
import "../features/sharing"

// The root view: the app shell on the root route; every other screen is pushed over it.
Item {
    id: app
    objectName: "kelvraApp"

    // Screens pushed by name ("servers", "settings", "privacyCheck") once they are built.
    property var pages: ({
        "settings": settingsPage,
        "diagnostics": diagnosticsPage,
        "supportReport": supportReportPage,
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
            updateArea: Component {
                UpdateBanner {
                    update: updateArea
                }
            }
        }
    }

    Component {
        id: settingsPage
        SettingsPage {
            settings: secondaryScreens.newSettings()
            onCloseRequested: stack.pop()
            // The page's state goes with the page.
            Component.onDestruction: settings.destroy()
        }
    }

    Component {
        id: diagnosticsPage
        AdDiagnosticsPage {
            diagnostics: secondaryScreens.newDiagnostics()
            onCloseRequested: stack.pop()
            // The page's state goes with the page.
            Component.onDestruction: diagnostics.destroy()
        }
    }

    Component {
        id: supportReportPage
        SupportConsentPage {
            consent: secondaryScreens.newSupportReport()
            onCloseRequested: stack.pop()
            // The page's state goes with the page.
            Component.onDestruction: consent.destroy()
        }
    }

    Connections {
        target: shellNavigation
        function onOpenRequested(name) { app.open(name) }
    }
}
