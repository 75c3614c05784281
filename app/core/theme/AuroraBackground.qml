import QtQuick
import Kelvra.Theme

// The page background: the painted aurora in the light theme, a plain fill in the dark one.
// The aurora is painted once per size and never for state changes.
Item {
    id: root

    default property alias content: holder.data
    // The page background changed its pixels (a new size, or the aurora shown again).
    signal repainted

    Rectangle {
        anchors.fill: parent
        color: Theme.background
        visible: !Theme.showAurora
        onVisibleChanged: root.repainted()
    }

    Canvas {
        id: aurora
        objectName: "aurora"
        anchors.fill: parent
        visible: Theme.showAurora
        renderStrategy: Canvas.Cooperative
        layer.enabled: true
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onVisibleChanged: if (visible) requestPaint()
        onPainted: root.repainted()

        onPaint: {
            const ctx = getContext("2d")
            const w = width
            const h = height
            ctx.reset()
            ctx.fillStyle = "#ffffff"
            ctx.fillRect(0, 0, w, h)
            for (const bloom of Theme.auroraBlooms) {
                const rx = bloom.radiusX * w
                const ry = bloom.radiusY * h
                if (rx <= 0 || ry <= 0)
                    continue
                const cx = bloom.centreX * w
                const cy = bloom.centreY * h
                ctx.save()
                ctx.translate(cx, cy)
                ctx.scale(1, ry / rx)
                ctx.translate(-cx, -cy)
                const gradient = ctx.createRadialGradient(cx, cy, 0, cx, cy, rx)
                gradient.addColorStop(0, bloom.colour)
                gradient.addColorStop(0.72, bloom.clear)
                ctx.fillStyle = gradient
                ctx.fillRect(-w, -h, 3 * w, 3 * h)
                ctx.restore()
            }
        }
    }

    Item {
        id: holder
        anchors.fill: parent
    }
}
