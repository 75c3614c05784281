import QtQuick
import QtQuick.Layouts
import "../features/vpn/presentation"
import "../features/monetization"

// The update area on top and the home screen filling the rest.
Item {
    id: shell

    required property var home
    property Component updateArea: null
    // The home screen's banner slot (AdSlot); none: no banner.
    property var banner: null

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Loader {
            Layout.fillWidth: true
            sourceComponent: shell.updateArea
            visible: shell.updateArea !== null
        }
        HomePage {
            Layout.fillWidth: true
            Layout.fillHeight: true
            home: shell.home
            bannerSlot: shell.banner ? bannerView : null
        }
    }

    Component {
        id: bannerView
        AdSlotView {
            slot: shell.banner
        }
    }
}
