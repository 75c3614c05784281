import QtQuick
import QtQuick.Layouts
import Kelvra.Theme
import "../../shared"

// A screen's title with the way back.
RowLayout {
    id: header

    property string title
    signal back

    spacing: 8

    BackButton {
        objectName: "back"
        onClicked: header.back()
    }
    Text {
        objectName: "title"
        Layout.fillWidth: true
        text: header.title
        elide: Text.ElideRight
        color: Theme.textPrimary
        font.pixelSize: Theme.text.titleLarge.size
        font.weight: Theme.text.titleLarge.weight
    }
}
