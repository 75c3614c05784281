import QtQuick
import QtQuick.Layouts
import "../features/vpn/presentation"

// The update area on top and the home screen filling the rest.
Item {
    id: shell

    required property var home
    property Component updateArea: null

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
        }
    }
}
