import QtQuick
import QtQuick.Layouts
import Kelvra.Theme
import "../../../core/theme"
import "../../../shared"

// Covers the home screen while a connection is made: the busy control, the stepwise
// narration, and, six seconds in and only while connected, a way to stop.
Item {
    id: screen

    required property var home

    AuroraBackground {
        id: background
        anchors.fill: parent
    }

    MouseArea {
        // Nothing underneath takes taps while this covers it.
        anchors.fill: parent
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 18

        RoundControl {
            objectName: "connectingControl"
            Layout.alignment: Qt.AlignHCenter
            label: "Connecting"
            busy: true
            backdrop: background
        }
        StatusPill {
            id: stagePill
            objectName: "stagePill"
            Layout.alignment: Qt.AlignHCenter
            text: screen.home.stagePill
            busy: true
            pulsing: true
            // Each new stage cross-fades over 250 ms: out, the new words, back in.
            Behavior on text { SequentialAnimation { NumberAnimation { target: stagePill; property: "opacity"; to: 0; duration: 125 } PropertyAction {} NumberAnimation { target: stagePill; property: "opacity"; to: 1; duration: 125 } } }
        }
        // As tall as the longest stage's explanation, whatever the current one's length, so the
        // control above stays still while the stages change.
        Item {
            objectName: "captionArea"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(320, parent.width)
            Layout.preferredHeight: captionMeasure.childrenRect.height

            Item {
                id: captionMeasure
                width: parent.width
                opacity: 0
                Repeater {
                    model: screen.home.stageExplanations
                    CaptionText {
                        width: captionMeasure.width
                        text: modelData
                    }
                }
            }
            CaptionText {
                id: stageExplanation
                objectName: "stageExplanation"
                width: parent.width
                text: screen.home.stageExplanation
                Behavior on text { SequentialAnimation { NumberAnimation { target: stageExplanation; property: "opacity"; to: 0; duration: 125 } PropertyAction {} NumberAnimation { target: stageExplanation; property: "opacity"; to: 1; duration: 125 } } }
            }
        }
        // Its room is kept before it is offered, so offering it moves nothing.
        Item {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: stopAndDisconnect.implicitWidth
            Layout.preferredHeight: stopAndDisconnect.implicitHeight
            Text {
                id: stopAndDisconnect
                objectName: "stopAndDisconnect"
                visible: screen.home.stopOffered
                text: "Stop and disconnect"
                color: Theme.accent
                font.pixelSize: Theme.text.bodyMedium.size
                font.weight: Theme.text.bodyMedium.weight
                MouseArea {
                    anchors.fill: parent
                    onClicked: screen.home.tap()
                }
            }
        }
    }

    component CaptionText: Text {
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        font.pixelSize: Theme.text.bodyLarge.size
        lineHeight: Theme.text.bodyLarge.lineHeight
        color: Theme.textSecondary
    }

    Text {
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 28
        anchors.horizontalCenter: parent.horizontalCenter
        text: "Please wait — stay on this screen"
        font.pixelSize: Theme.text.labelMedium.size
        font.weight: Theme.text.labelMedium.weight
        color: Theme.textSecondary
    }
}
