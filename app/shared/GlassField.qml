import QtQuick
import QtQuick.Controls.Basic
import Kelvra.Theme

// A text field on a glass panel; its error text, when set, is drawn under it by the page.
TextField {
    id: field

    property bool hasError: false

    implicitHeight: 48
    leftPadding: 14
    rightPadding: 14
    color: Theme.textPrimary
    placeholderTextColor: Theme.textSecondary
    selectionColor: Theme.accent
    selectedTextColor: Theme.onAccent
    font.pixelSize: Theme.text.titleSmall.size
    font.weight: Font.Normal
    opacity: enabled ? 1 : 0.6

    background: Rectangle {
        radius: 14
        color: Theme.glassFillDrawn
        border.width: field.activeFocus || field.hasError ? 2 : 1
        border.color: field.hasError ? Theme.error : (field.activeFocus ? Theme.accent : Theme.outline)
    }
}
