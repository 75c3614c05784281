import QtQuick
import QtQuick.Layouts
import Kelvra.Theme
import "../../core/theme"
import "../../shared"

// The settings screen: the doors to the secondary features, the privacy links, and the version
// line whose fifth tap opens the diagnostics screen. Everything comes from `settings`
// (SettingsViewModel); every tap goes back to it.
Item {
    id: page

    required property var settings
    signal closeRequested

    AuroraBackground {
        id: background
        anchors.fill: parent
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true

        ColumnLayout {
            id: column
            x: (parent.width - width) / 2
            y: 20
            width: Math.min(page.width - 40, 600)
            spacing: 10

            // A large title, and the round button with the cross that closes the screen, as on
            // the server list.
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Text {
                    objectName: "title"
                    Layout.fillWidth: true
                    text: "Settings"
                    font.pixelSize: Theme.text.headlineSmall.size
                    font.weight: Theme.text.headlineSmall.weight
                    font.letterSpacing: Theme.text.headlineSmall.letterSpacing
                    color: Theme.textPrimary
                }
                BackButton {
                    objectName: "close"
                    glyph: "\u2715"
                    onClicked: page.closeRequested()
                }
            }

            SectionLabel { text: "Use someone's connection" }
            Tile {
                objectName: "enterCode"
                title: "Enter a code"
                line: "Someone you know sent you one"
                onActivated: page.settings.enterCode()
            }

            SectionLabel { text: "Bring your own server" }
            Tile {
                objectName: "importLink"
                title: "Import a server link"
                line: "Paste a vless:// link you already have"
                onActivated: page.settings.importLink()
            }

            SectionLabel { text: "Share your connection" }
            Tile {
                objectName: "shareMyInternet"
                title: "Share my internet"
                line: "Give a code to someone you trust"
                onActivated: page.settings.shareMyInternet()
            }

            SectionLabel { text: "Privacy" }
            GlassSurface {
                Layout.fillWidth: true
                Layout.preferredHeight: privacyRows.implicitHeight
                borderRadius: 18
                ColumnLayout {
                    id: privacyRows
                    width: parent.width
                    spacing: 0
                    Entry {
                        objectName: "privacyCheck"
                        title: "Privacy check"
                        line: "See where your traffic really leaves from"
                        onActivated: page.settings.privacyCheck()
                    }
                    Divider {}
                    Entry {
                        objectName: "privacyPolicy"
                        title: "Privacy Policy"
                        external: true
                        onActivated: page.settings.openPrivacyPolicy()
                    }
                    Divider {}
                    Entry {
                        objectName: "termsOfService"
                        title: "Terms of Service"
                        external: true
                        onActivated: page.settings.openTermsOfService()
                    }
                    Divider { visible: page.settings.privacyOptionsShown }
                    Entry {
                        objectName: "adPrivacy"
                        visible: page.settings.privacyOptionsShown
                        enabled: !page.settings.busy
                        title: "Ad privacy settings"
                        line: "Change or withdraw your consent"
                        onActivated: page.settings.showPrivacyOptions()
                    }
                }
            }

            SectionLabel { text: "Notifications" }
            GlassSurface {
                Layout.fillWidth: true
                Layout.preferredHeight: notificationRow.implicitHeight
                borderRadius: 18
                Entry {
                    id: notificationRow
                    objectName: "notifications"
                    width: parent.width
                    title: "Notifications"
                    line: page.settings.notificationsLine
                    tappable: false
                }
            }

            Text {
                objectName: "version"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 18
                text: page.settings.footer
                font.pixelSize: Theme.text.labelMedium.size
                font.weight: Theme.text.labelMedium.weight
                color: Theme.textSecondary
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -8
                    onClicked: page.settings.tapVersion()
                }
            }
        }
    }

    component SectionLabel: Text {
        Layout.topMargin: 12
        Layout.leftMargin: 4
        font.pixelSize: Theme.text.labelMedium.size
        font.weight: Theme.text.labelMedium.weight
        font.letterSpacing: Theme.text.labelMedium.letterSpacing
        font.capitalization: Font.AllUppercase
        color: Theme.textSecondary
    }

    component Tile: GlassSurface {
        id: tile
        property string title
        property string line
        signal activated
        Layout.fillWidth: true
        Layout.preferredHeight: tileRow.implicitHeight
        borderRadius: 18
        Entry {
            id: tileRow
            width: parent.width
            title: tile.title
            line: tile.line
            onActivated: tile.activated()
        }
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        Layout.leftMargin: 16
        implicitHeight: 1
        color: Theme.glassEdge
    }

    component Entry: Item {
        id: row
        property string title
        property string line
        property bool external: false
        property bool tappable: true
        signal activated
        Layout.fillWidth: true
        implicitHeight: rowText.implicitHeight + 28
        opacity: enabled ? 1 : 0.5
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 12
            ColumnLayout {
                id: rowText
                Layout.fillWidth: true
                spacing: 2
                Text {
                    Layout.fillWidth: true
                    text: row.title
                    font.pixelSize: Theme.text.titleSmall.size
                    font.weight: Theme.text.titleSmall.weight
                    color: Theme.textPrimary
                }
                Text {
                    Layout.fillWidth: true
                    visible: row.line.length > 0
                    text: row.line
                    wrapMode: Text.WordWrap
                    font.pixelSize: Theme.text.bodySmall.size
                    color: Theme.textSecondary
                }
            }
            // Both marks sit in one column, centred on the same line.
            Text {
                objectName: "mark"
                visible: row.tappable
                Layout.preferredWidth: 20
                horizontalAlignment: Text.AlignHCenter
                text: row.external ? "↗" : "›"
                font.pixelSize: row.external ? 18 : 26
                color: Theme.textSecondary
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: row.tappable && row.enabled
            cursorShape: Qt.PointingHandCursor
            onClicked: row.activated()
        }
    }
}
