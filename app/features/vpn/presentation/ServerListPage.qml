import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The server list: "Locations", the rows of `servers` (ServerListModel) with the "Shared with
// you" heading and the native ad slots between them, or the empty state.
Item {
    id: page

    required property var servers
    // Builds the native ad slot for an ad index; empty: the slot stays empty.
    property Component adSlot: null
    signal closeRequested

    Rectangle {
        anchors.fill: parent
        color: "#0E0E1A"
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "header"
                Layout.fillWidth: true
                text: "Locations"
                color: "white"
                font.pixelSize: 22
                font.bold: true
            }
            Button {
                objectName: "close"
                text: "\u2715"
                onClicked: page.closeRequested()
            }
        }

        ColumnLayout {
            objectName: "emptyState"
            visible: page.servers.empty
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12
            Text {
                text: "\u{1F310}\u20E0"
                font.pixelSize: 40
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                objectName: "emptyTitle"
                text: "No locations yet"
                color: "white"
                font.pixelSize: 18
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                objectName: "emptyText"
                text: "We could not reach our servers to list them. Check your connection and try again."
                color: "#B0B0C0"
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            Button {
                objectName: "goBack"
                text: "Go back"
                flat: true
                Layout.alignment: Qt.AlignHCenter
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
            Layout.fillHeight: true
            clip: true
            spacing: 10
            model: page.servers
            delegate: Loader {
                required property int index
                required property string kind
                required property string title
                required property string secondLine
                required property string flag
                required property bool selected
                required property int adIndex
                width: ListView.view.width
                sourceComponent: kind === "heading" ? headingRow : (kind === "ad" ? adRow : optionRow)

                Component {
                    id: headingRow
                    Text {
                        objectName: "sharedHeading"
                        text: "Shared with you".toUpperCase()
                        color: "#B0B0C0"
                        font.pixelSize: 12
                        font.letterSpacing: 1.2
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
                    Rectangle {
                        objectName: "row:" + title
                        property bool isSelected: selected
                        height: 64
                        radius: 16
                        color: selected ? "#2A2A48" : "#1A1A2E"
                        border.color: selected ? "#8E2DE2" : "transparent"
                        border.width: selected ? 2 : 0
                        RowLayout {
                            anchors.fill: parent
                            anchors.margins: 12
                            spacing: 12
                            Text {
                                objectName: "flag"
                                text: flag !== "" ? flag : "\u{1F310}"
                                font.pixelSize: 24
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Text {
                                    objectName: "title"
                                    text: title
                                    color: "white"
                                    font.pixelSize: 16
                                    elide: Text.ElideRight
                                    Layout.fillWidth: true
                                }
                                Text {
                                    objectName: "secondLine"
                                    visible: secondLine !== ""
                                    text: secondLine
                                    color: "#B0B0C0"
                                    font.pixelSize: 13
                                }
                            }
                            Text {
                                objectName: selected ? "selectedMark" : "signalMark"
                                text: selected ? "\u25C9" : "\u2582\u2584\u2586"
                                color: selected ? "#8E2DE2" : "#6E6E77"
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: page.servers.select(index)
                        }
                    }
                }
            }
        }
    }
}
