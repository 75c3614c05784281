import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvra.Theme

// The update banner: a full-width strip, in the accent colour when this build can no longer
// connect and in the tile colour when a newer build is available. `update` (the update area)
// says what to show and takes the open and dismiss actions.
Rectangle {
    id: banner

    required property var update

    visible: update.shown
    implicitHeight: visible ? content.implicitHeight + 20 : 0
    // The page's background under the strip: the tile colour is translucent.
    color: Theme.background
    readonly property color fill: update.urgency === "required" ? Theme.accent : Theme.tileFill
    readonly property color ink: update.urgency === "required" ? Theme.onAccent : Theme.textPrimary

    Rectangle {
        objectName: "strip"
        anchors.fill: parent
        color: banner.fill
    }

    RowLayout {
        id: content
        x: 16
        y: 10
        width: parent.width - 32
        spacing: 12
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                objectName: "updateMessage"
                Layout.fillWidth: true
                text: banner.update.message
                wrapMode: Text.WordWrap
                font.pixelSize: Theme.text.bodyMedium.size
                font.weight: Theme.text.bodyMedium.weight
                color: banner.ink
            }
            Text {
                objectName: "updateUrl"
                Layout.fillWidth: true
                visible: banner.update.url.length > 0
                text: banner.update.url
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Theme.text.labelSmall.size
                color: banner.ink
                opacity: 0.8
            }
        }
        Text {
            objectName: "updateButton"
            visible: banner.update.url.length > 0
            text: "Update"
            font.pixelSize: Theme.text.titleSmall.size
            font.weight: Theme.text.titleSmall.weight
            color: banner.ink
            MouseArea {
                anchors.fill: parent
                anchors.margins: -8
                cursorShape: Qt.PointingHandCursor
                onClicked: banner.update.open()
            }
        }
        Text {
            objectName: "dismissButton"
            visible: banner.update.dismissible
            text: "✕"
            font.pixelSize: 16
            color: banner.ink
            MouseArea {
                id: dismissArea
                anchors.fill: parent
                anchors.margins: -8
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: banner.update.dismiss()
            }
            ToolTip.visible: dismissArea.containsMouse
            ToolTip.text: "Not now"
        }
    }

}
