import QtQuick
import Kelvra.Theme

// Text in one of the theme's text styles ("titleLarge", "bodyLarge", ...), in its colour.
Text {
    property string textStyle: "bodyMedium"
    readonly property var styleTokens: Theme.text[textStyle]

    font.pixelSize: styleTokens.size
    font.weight: styleTokens.weight
    font.letterSpacing: styleTokens.letterSpacing
    lineHeight: styleTokens.lineHeight
    color: styleTokens.secondary ? Theme.textSecondary : Theme.textPrimary
}
