import QtQuick
import QtQuick.Controls
import Kelvra.Theme
import "../features/settings"
import "../features/support"
import "../features/appupdate"
import "../features/sharing"
import "../features/vpn/presentation"
import "../features/privateserver"
import "../features/monetization"

// The root view: the app shell on the root route; every other screen is pushed over it.
Item {
    id: app
    objectName: "kelvraApp"

    // Screens pushed by name.
    property var pages: ({
        "servers": serverListPage,
        "privacyCheck": privacyCheckPage,
        "addPrivateServer": addPrivateServerPage,
        "vpnDisclosure": vpnDisclosureSheet,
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

    function close() {
        if (stack.depth > 1)
            stack.pop()
    }

    // Leaves the shown screen the way its own back button does.
    function back() {
        const page = stack.currentItem
        if (stack.depth <= 1 || !page)
            return
        if (typeof page.closeRequested === "function")
            page.closeRequested()
        else if (typeof page.close === "function")
            page.close()
        else
            app.close()
    }

    // Escape goes back from a pushed screen, as on every desktop; the disclosure waits for its
    // answer.
    Shortcut {
        sequence: "Esc"
        enabled: stack.depth > 1 && !shellScreens.disclosure.open
        onActivated: app.back()
    }

    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        // Screen views: the root route is the only named one.
        onCurrentItemChanged: shellScreens.routeBecameCurrent(depth === 1 ? "/" : "")
        initialItem: AppShell {
            home: homeModel
            banner: shellScreens.homeBanner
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

    // The disclosure covers whatever is shown while it waits for an answer.
    Loader {
        objectName: "vpnDisclosureLayer"
        anchors.fill: parent
        active: shellScreens.disclosure.open
        sourceComponent: app.pages["vpnDisclosure"]
    }

    Connections {
        target: shellNavigation
        function onOpenRequested(name) { app.open(name) }
    }

    Connections {
        target: shellScreens
        function onCloseRequested() { app.close() }
    }

    Component {
        id: serverListPage
        ServerListPage {
            id: serverList
            objectName: "serverListPage"
            servers: shellScreens.newServerList(serverList)
            adSlot: Component {
                AdSlotView {
                    id: nativeSlot
                    slot: shellScreens.newNativeAdSlot(nativeSlot)
                }
            }
            onCloseRequested: app.close()
        }
    }

    Component {
        id: privacyCheckPage
        PrivacyCheckPage {
            id: privacyCheck
            objectName: "privacyCheckPage"
            check: shellScreens.newPrivacyCheck(privacyCheck)
            onCloseRequested: app.close()
        }
    }

    Component {
        id: addPrivateServerPage
        AddPrivateServerPage {
            id: addPrivateServer
            objectName: "addPrivateServerPage"
            model: shellScreens.newAddPrivateServer(addPrivateServer)
            onCloseRequested: app.close()
        }
    }

    Component {
        id: vpnDisclosureSheet
        VpnDisclosureSheet {
            objectName: "vpnDisclosureSheet"
            disclosure: shellScreens.disclosure
        }
    }
}
