import QtQuick
import QtQuick.Layouts
import Kelvra.Theme

// One fact: an icon beside a short text.
RowLayout {
    id: fact

    property string icon: "info"
    property alias text: label.text
    property color color: Theme.textPrimary

    spacing: 12

    SharingIcon {
        Layout.alignment: Qt.AlignTop
        Layout.preferredWidth: 22
        Layout.preferredHeight: 22
        name: fact.icon
        color: fact.color
    }
    Text {
        id: label
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        color: fact.color
        font.pixelSize: Theme.text.bodyLarge.size
        font.weight: Font.Normal
        lineHeight: 1.1
    }
}
