import QtQuick
import Kelvra.Theme

// The sharing screens' line icons, drawn in one colour: "home", "hiddenEye", "power", "error",
// "info", "people", "ticket" and "link".
Canvas {
    id: icon

    property string name: "info"
    property color color: Theme.textPrimary

    implicitWidth: 24
    implicitHeight: 24
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        const s = Math.min(width, height) / 24
        ctx.reset()
        ctx.scale(s, s)
        ctx.strokeStyle = icon.color
        ctx.fillStyle = icon.color
        ctx.lineWidth = 1.8
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.beginPath()
        switch (icon.name) {
        case "home":
            ctx.moveTo(3, 11); ctx.lineTo(12, 3.5); ctx.lineTo(21, 11)
            ctx.moveTo(5.5, 9.5); ctx.lineTo(5.5, 20); ctx.lineTo(18.5, 20); ctx.lineTo(18.5, 9.5)
            ctx.moveTo(10, 20); ctx.lineTo(10, 14); ctx.lineTo(14, 14); ctx.lineTo(14, 20)
            break
        case "hiddenEye":
            ctx.moveTo(2.5, 12); ctx.quadraticCurveTo(12, 2.5, 21.5, 12); ctx.quadraticCurveTo(12, 21.5, 2.5, 12)
            ctx.moveTo(15, 12); ctx.arc(12, 12, 3, 0, 2 * Math.PI)
            ctx.moveTo(4, 20); ctx.lineTo(20, 4)
            break
        case "power":
            ctx.arc(12, 13, 8, -Math.PI / 2 + 0.7, 3 * Math.PI / 2 - 0.7)
            ctx.moveTo(12, 3); ctx.lineTo(12, 12)
            break
        case "error":
        case "info":
            ctx.arc(12, 12, 9, 0, 2 * Math.PI)
            if (icon.name === "error") {
                ctx.moveTo(12, 7); ctx.lineTo(12, 13)
                ctx.moveTo(12, 16.5); ctx.lineTo(12, 16.6)
            } else {
                ctx.moveTo(12, 11); ctx.lineTo(12, 17)
                ctx.moveTo(12, 7.5); ctx.lineTo(12, 7.6)
            }
            break
        case "people":
            ctx.moveTo(12, 8); ctx.arc(9, 8, 3, 0, 2 * Math.PI)
            ctx.moveTo(3, 20); ctx.quadraticCurveTo(3, 13.5, 9, 13.5); ctx.quadraticCurveTo(15, 13.5, 15, 20)
            ctx.moveTo(15.5, 5.2); ctx.quadraticCurveTo(19, 6, 18, 10); ctx.quadraticCurveTo(17.5, 11, 16, 11)
            ctx.moveTo(17, 14); ctx.quadraticCurveTo(21, 14.5, 21, 20)
            break
        case "ticket":
            ctx.moveTo(3, 7); ctx.lineTo(21, 7); ctx.lineTo(21, 10); ctx.arc(21, 12, 2, -Math.PI / 2, Math.PI / 2, true)
            ctx.lineTo(21, 17); ctx.lineTo(3, 17); ctx.lineTo(3, 14); ctx.arc(3, 12, 2, Math.PI / 2, -Math.PI / 2, true)
            ctx.closePath()
            ctx.moveTo(9, 9.5); ctx.lineTo(9, 14.5)
            break
        case "link":
            ctx.moveTo(10, 14); ctx.lineTo(14, 10)
            ctx.moveTo(11, 7.5); ctx.lineTo(13, 5.5); ctx.quadraticCurveTo(15.5, 3, 18, 5.5); ctx.quadraticCurveTo(21, 8.5, 18.5, 11); ctx.lineTo(16.5, 13)
            ctx.moveTo(13, 16.5); ctx.lineTo(11, 18.5); ctx.quadraticCurveTo(8.5, 21, 6, 18.5); ctx.quadraticCurveTo(3, 15.5, 5.5, 13); ctx.lineTo(7.5, 11)
            break
        }
        ctx.stroke()
    }
}
