import QtQuick
import QtQuick.Layouts
import Kelvra.Theme
import "../../../shared"

// The VPN disclosure sheet over the page: shown while `disclosure.open`; it closes only through
// its two buttons (no tap outside, no drag).
Item {
    id: sheet

    required property var disclosure
    visible: disclosure.open

    Rectangle {
        anchors.fill: parent
        color: Theme.dark ? "#B3000000" : "#66000000"
        MouseArea {
            anchors.fill: parent // taps outside do nothing
        }
    }

    Rectangle {
        id: panel
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 640)
        height: Math.min(content.implicitHeight + 56, parent.height * 0.85)
        radius: 24
        color: Theme.background
        border.width: 1
        border.color: Theme.glassEdge

        // Square bottom corners: the sheet sits on the window's edge.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: panel.radius
            color: Theme.background
        }
        MouseArea {
            anchors.fill: parent // the sheet does not move when dragged
        }

        Flickable {
            id: flick
            objectName: "sheetScroll"
            anchors.fill: parent
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            anchors.topMargin: 12
            anchors.bottomMargin: 20
            contentHeight: content.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            ColumnLayout {
                id: content
                width: flick.width
                spacing: 14

                Rectangle {
                    objectName: "grabHandle"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.bottomMargin: 6
                    width: 40
                    height: 4
                    radius: 2
                    color: Theme.outline
                }
                StyledText {
                    objectName: "disclosureTitle"
                    Layout.fillWidth: true
                    textStyle: "titleLarge"
                    text: sheet.disclosure.title
                }
                Repeater {
                    model: sheet.disclosure.points
                    delegate: RowLayout {
                        required property int index
                        required property string modelData
                        Layout.fillWidth: true
                        spacing: 14
                        StyledText {
                            objectName: "pointNumber" + index
                            Layout.alignment: Qt.AlignTop
                            textStyle: "titleSmall"
                            color: Theme.accent
                            text: (index + 1 < 10 ? "0" : "") + (index + 1)
                        }
                        StyledText {
                            objectName: "point" + index
                            Layout.fillWidth: true
                            textStyle: "bodyLarge"
                            wrapMode: Text.WordWrap
                            text: modelData
                        }
                    }
                }
                AccentButton {
                    objectName: "accept"
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    text: "I understand \u2014 continue"
                    onClicked: sheet.disclosure.accept()
                }
                QuietButton {
                    objectName: "decline"
                    Layout.fillWidth: true
                    text: "Not now"
                    textColor: Theme.textSecondary
                    onClicked: sheet.disclosure.decline()
                }
            }
        }
    }
}
