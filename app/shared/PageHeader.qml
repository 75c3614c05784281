import QtQuick
import QtQuick.Layouts
import Kelvra.Theme

// A page's bar: a round glass button that leaves the page ("back" arrow or "close" cross) and
// the title.
Item {
    id: header

    property string title
    property bool closeButton: false
    // The leave button's object name.
    property string leaveName: header.closeButton ? "close" : "back"
    // The title's object name.
    property string titleName: "header"
    signal leave

    implicitHeight: 56

    RowLayout {
        anchors.fill: parent
        spacing: 12

        BackButton {
            objectName: header.closeButton ? "" : header.leaveName
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            visible: !header.closeButton
            onClicked: header.leave()
        }
        Text {
            id: titleText
            objectName: header.titleName
            Layout.fillWidth: true
            text: header.title
            elide: Text.ElideRight
            font.pixelSize: Theme.text.titleLarge.size
            font.weight: Theme.text.titleLarge.weight
            font.letterSpacing: Theme.text.titleLarge.letterSpacing
            color: Theme.textPrimary
        }
        BackButton {
            objectName: header.closeButton ? header.leaveName : ""
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            visible: header.closeButton
            glyph: "\u2715"
            onClicked: header.leave()
        }
    }
}
