import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvra.Theme

// A modal panel that closes only through its own buttons.
Popup {
    id: dialog

    property string title
    default property alias content: body.data

    modal: true
    closePolicy: Popup.NoAutoClose
    width: Math.min(parent ? parent.width - 40 : 360, 440)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? Math.max(20, (parent.height - height) / 2) : 0
    padding: 24

    background: Rectangle {
        radius: 20
        color: Theme.background
        border.width: 1
        border.color: Theme.glassEdge
    }

    ColumnLayout {
        width: parent.width
        spacing: 14
        Text {
            objectName: "dialogTitle"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: dialog.title
            color: Theme.textPrimary
            font.pixelSize: Theme.text.titleLarge.size
            font.weight: Theme.text.titleLarge.weight
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 14
        }
    }
}
