import QtQuick

// Where an embedded ad (the home banner, a native ad in the server list) would show: nothing,
// at zero size, unless the slot's ad loaded. There is no ad surface on this platform, so a
// loaded ad only reserves its size.
Item {
    id: view

    // The slot's state (AdSlot); none: the slot stays empty.
    property var slot: null

    objectName: "adSlotView"
    implicitWidth: view.slot && view.slot.loaded ? view.slot.adWidth : 0
    implicitHeight: view.slot && view.slot.loaded ? view.slot.adHeight : 0
    visible: implicitHeight > 0
}
