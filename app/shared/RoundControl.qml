import QtQuick
import "../core/theme"
import Kelvra.Theme

// The 216-point round connect control. Idle it shows a power symbol above its label; busy it
// shows the label and second line inside a gradient ring that turns once every 1.1 s.
Item {
    id: root

    property string label
    property string secondLine
    property bool busy: false
    property bool gradientFill: false
    property bool dashed: false
    property Item backdrop: null
    default property alias extra: extraHolder.data
    signal tapped

    width: 216
    height: 216

    GlassSurface {
        anchors.fill: parent
        borderRadius: width / 2
        backdrop: root.gradientFill ? null : root.backdrop
        borderStyle: root.dashed ? "dashed" : "solid"
        visible: !root.gradientFill
    }

    // Painted once per size: a smooth edge in every renderer (the software one draws a rounded
    // gradient rectangle with a stepped edge).
    Canvas {
        objectName: "brandFill"
        anchors.fill: parent
        visible: root.gradientFill
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onVisibleChanged: if (visible) requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const gradient = ctx.createLinearGradient(0, 0, width, 0)
            gradient.addColorStop(0.0, "#8E2DE2")
            gradient.addColorStop(1.0, "#4A00E0")
            ctx.fillStyle = gradient
            ctx.beginPath()
            ctx.ellipse(0, 0, width, height)
            ctx.fill()
        }
    }

    // The ring is painted once per size and only turned, so every renderer draws it (the
    // software one included) and a turn costs no repaint.
    Canvas {
        id: ring
        objectName: "busyRing"
        anchors.fill: parent
        anchors.margins: -6
        opacity: root.busy ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 220 } }
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            const centre = width / 2
            ctx.reset()
            const gradient = ctx.createConicalGradient(centre, height / 2, 0)
            gradient.addColorStop(0.0, "#008E2DE2")
            gradient.addColorStop(0.6, "#D43F8D")
            gradient.addColorStop(1.0, "#8E2DE2")
            ctx.strokeStyle = gradient
            ctx.lineWidth = 4
            ctx.beginPath()
            ctx.arc(centre, height / 2, centre - 2, 0, 2 * Math.PI)
            ctx.stroke()
        }
        // Turns only while it can be seen.
        RotationAnimation on rotation {
            running: root.busy && ring.visible
            loops: Animation.Infinite
            from: 0
            to: 360
            duration: 1100
        }
    }

    Column {
        anchors.centerIn: parent
        spacing: 6

        Canvas {
            id: powerSymbol
            anchors.horizontalCenter: parent.horizontalCenter
            visible: !root.busy && !root.gradientFill && !root.dashed
            width: 44
            height: 44
            property color stroke: Theme.accent
            onStrokeChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.strokeStyle = stroke
                ctx.lineWidth = 4
                ctx.lineCap = "round"
                ctx.beginPath()
                ctx.arc(22, 24, 16, -Math.PI / 2 + 0.7, 3 * Math.PI / 2 - 0.7)
                ctx.stroke()
                ctx.beginPath()
                ctx.moveTo(22, 4)
                ctx.lineTo(22, 22)
                ctx.stroke()
            }
        }
        Text {
            objectName: "controlLabel"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.label
            font.pixelSize: Theme.text.titleLarge.size
            font.weight: Theme.text.titleLarge.weight
            font.letterSpacing: Theme.text.titleLarge.letterSpacing
            color: root.gradientFill ? "white" : Theme.textPrimary
            Behavior on text {
                SequentialAnimation {
                    NumberAnimation { target: root; property: "opacity"; to: 0.6; duration: 110 }
                    PropertyAction {}
                    NumberAnimation { target: root; property: "opacity"; to: 1; duration: 110 }
                }
            }
        }
        Text {
            objectName: "controlSecondLine"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: text.length > 0 && (root.busy || root.dashed || root.gradientFill)
            text: root.secondLine
            font.pixelSize: Theme.text.bodySmall.size
            font.weight: Theme.text.bodySmall.weight
            color: root.gradientFill ? "white" : Theme.textSecondary
        }
        Item {
            id: extraHolder
            anchors.horizontalCenter: parent.horizontalCenter
            width: childrenRect.width
            height: childrenRect.height
        }
    }

    MouseArea {
        objectName: "controlTapArea"
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.tapped()
    }
}
