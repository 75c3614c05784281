import QtQuick
import QtQuick.Layouts
import Kelvra.Theme
import "../../../core/theme"
import "../../../shared"

// The server list: "Locations", the rows of `servers` (ServerListModel) with the "Shared with
// you" heading and the native ad slots between them, or the empty state.
Item {
    id: page

    required property var servers
    // Builds the native ad slot for an ad index; empty: the slot stays empty.
    property Component adSlot: null
    signal closeRequested

    AuroraBackground {
        id: background
        anchors.fill: parent
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 12
        spacing: 10

        PageHeader {
            Layout.fillWidth: true
            title: "Locations"
            closeButton: true
            onLeave: page.closeRequested()
        }

        ColumnLayout {
            objectName: "emptyState"
            visible: page.servers.empty
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12
            Item {
                Layout.fillHeight: true
            }
            // A globe, crossed out.
            Item {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 72
                implicitHeight: 72
                Rectangle {
                    anchors.fill: parent
                    radius: 20
                    color: Theme.tileFill
                }
                Text {
                    anchors.centerIn: parent
                    text: "\u{1F310}"
                    font.pixelSize: 36
                    opacity: 0.6
                }
                Rectangle {
                    anchors.centerIn: parent
                    width: 56
                    height: 3
                    radius: 1.5
                    rotation: -45
                    color: Theme.textSecondary
                }
            }
            StyledText {
                objectName: "emptyTitle"
                Layout.alignment: Qt.AlignHCenter
                textStyle: "titleMedium"
                text: "No locations yet"
            }
            StyledText {
                objectName: "emptyText"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Math.min(320, parent.width)
                textStyle: "bodyLarge"
                text: "We could not reach our servers to list them. Check your connection and try again."
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
            QuietButton {
                objectName: "goBack"
                Layout.alignment: Qt.AlignHCenter
                text: "Go back"
                onClicked: page.closeRequested()
            }
            Item {
                Layout.fillHeight: true
            }
        }

        ListView {
            id: list
            objectName: "rows"
            visible: !page.servers.empty
            Layout.fillWidth: true
            Layout.maximumWidth: 640
            Layout.alignment: Qt.AlignHCenter
            Layout.fillHeight: true
            clip: true
            spacing: 0
            topMargin: 6
            bottomMargin: 16
            model: page.servers
            // Rows 10 points apart; an empty ad slot takes no room at all.
            delegate: Item {
                id: entry
                required property int index
                required property string kind
                required property string title
                required property string secondLine
                required property string flag
                required property bool selected
                required property int adIndex
                width: ListView.view.width
                height: rowLoader.height > 0 ? rowLoader.height + 10 : 0

                Loader {
                    id: rowLoader
                    width: parent.width
                    sourceComponent: entry.kind === "heading" ? headingRow : (entry.kind === "ad" ? adRow : optionRow)
                }

                Component {
                    id: headingRow
                    StyledText {
                        objectName: "sharedHeading"
                        topPadding: 10
                        leftPadding: 4
                        textStyle: "labelMedium"
                        text: "Shared with you".toUpperCase()
                    }
                }
                Component {
                    id: adRow
                    Loader {
                        objectName: "adSlot" + adIndex
                        property int slotIndex: adIndex
                        sourceComponent: page.adSlot
                        height: item ? item.implicitHeight : 0
                    }
                }
                Component {
                    id: optionRow
                    GlassSurface {
                        id: row
                        objectName: "row:" + title
                        property bool isSelected: selected
                        height: 68
                        borderRadius: 18
                        // The selected row is raised and framed in the accent colour.
                        fillColor: selected ? Qt.tint(Theme.glassFillDrawn, Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.10)) : Theme.glassFillDrawn
                        Rectangle {
                            anchors.fill: parent
                            radius: 18
                            color: "transparent"
                            visible: row.isSelected
                            border.width: 2
                            border.color: Theme.accent
                        }
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 12
                            anchors.rightMargin: 16
                            spacing: 12
                            Rectangle {
                                Layout.preferredWidth: 44
                                Layout.preferredHeight: 44
                                radius: 12
                                color: Theme.tileFill
                                Text {
                                    objectName: "flag"
                                    anchors.centerIn: parent
                                    text: flag !== "" ? flag : "\u{1F310}"
                                    font.pixelSize: 24
                                    font.family: flag !== "" ? "Noto Color Emoji" : ""
                                }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                StyledText {
                                    objectName: "title"
                                    Layout.fillWidth: true
                                    textStyle: "titleSmall"
                                    text: title
                                    elide: Text.ElideRight
                                }
                                StyledText {
                                    objectName: "secondLine"
                                    Layout.fillWidth: true
                                    visible: secondLine !== ""
                                    textStyle: "bodySmall"
                                    text: secondLine
                                    elide: Text.ElideRight
                                }
                            }
                            // A ring for the selected location, else a signal sign with two of
                            // its three bars lit.
                            Item {
                                objectName: selected ? "selectedMark" : "signalMark"
                                Layout.preferredWidth: 22
                                Layout.preferredHeight: 22
                                Rectangle {
                                    anchors.centerIn: parent
                                    visible: selected
                                    width: 20
                                    height: 20
                                    radius: 10
                                    color: "transparent"
                                    border.width: 2
                                    border.color: Theme.accent
                                    Rectangle {
                                        anchors.centerIn: parent
                                        width: 10
                                        height: 10
                                        radius: 5
                                        color: Theme.accent
                                    }
                                }
                                Row {
                                    anchors.centerIn: parent
                                    visible: !selected
                                    spacing: 3
                                    Repeater {
                                        model: 3
                                        Rectangle {
                                            required property int index
                                            anchors.bottom: parent.bottom
                                            width: 4
                                            height: 6 + index * 5
                                            radius: 1.5
                                            color: index < 2 ? Theme.accent : Theme.outline
                                        }
                                    }
                                }
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: page.servers.select(index)
                        }
                    }
                }
            }
        }
    }
}
