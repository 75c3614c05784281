import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvra.Theme
import "../../core/theme"

// "Before you turn this on": what lending the connection means. Answers true ("Turn it on") or
// false ("Not now") and closes; leaving it any other way answers nothing.
Item {
    id: page
    objectName: "sharingConsentPage"

    signal answered(bool turnOn)

    function answer(turnOn) {
        page.answered(turnOn)
        if (page.StackView.view)
            page.StackView.view.pop()
    }

    AuroraBackground {
        id: background
        anchors.fill: parent
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        clip: true

        ColumnLayout {
            id: column
            x: 20
            y: 16
            width: Math.min(page.width - 40, 560)
            spacing: 18

            SharingHeader {
                Layout.fillWidth: true
                title: "Before you turn this on"
                onBack: {
                    if (page.StackView.view)
                        page.StackView.view.pop()
                }
            }

            GlassSurface {
                Layout.fillWidth: true
                implicitHeight: facts.implicitHeight + 40
                borderRadius: 20
                backdrop: background

                ColumnLayout {
                    id: facts
                    x: 20
                    y: 20
                    width: parent.width - 40
                    spacing: 18

                    SharingFact {
                        Layout.fillWidth: true
                        icon: "home"
                        text: "Traffic from the people you invite leaves from your address. To the sites they visit, and to your internet provider, it looks like yours."
                    }
                    SharingFact {
                        Layout.fillWidth: true
                        icon: "hiddenEye"
                        text: "You cannot see what they do, and they cannot see anything of yours. They can see the address your connection uses, and from it your city and your internet provider."
                    }
                    SharingFact {
                        Layout.fillWidth: true
                        icon: "power"
                        text: "You can stop at any time. Nothing caps how much of your connection they use while it is on."
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                SharingButton {
                    objectName: "notNow"
                    Layout.fillWidth: true
                    filled: false
                    text: "Not now"
                    onClicked: page.answer(false)
                }
                SharingButton {
                    objectName: "turnItOn"
                    Layout.fillWidth: true
                    text: "Turn it on"
                    onClicked: page.answer(true)
                }
            }

            Text {
                objectName: "portsNote"
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: "Mail, file sharing and a few other ports never leave your connection. That cannot be switched off."
                color: Theme.textSecondary
                font.pixelSize: Theme.text.bodySmall.size
            }
        }
    }
}
