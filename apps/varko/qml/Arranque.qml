import QtQuick
import QtQuick.Controls

// Shown until the stored sign-in has an answer.
Rectangle {
    color: "white"
    BusyIndicator {
        objectName: "arranque-progreso"
        anchors.centerIn: parent
        width: 22
        height: 22
        running: true
        contentItem: Item {
            implicitWidth: 22
            implicitHeight: 22
            Canvas {
                id: arco
                anchors.fill: parent
                onPaint: {
                    var c = getContext("2d")
                    c.reset()
                    c.lineWidth = 2.5
                    c.strokeStyle = Tema.primario
                    c.lineCap = "round"
                    c.beginPath()
                    c.arc(width / 2, height / 2, width / 2 - 1.5, 0, Math.PI * 1.5)
                    c.stroke()
                }
                RotationAnimator on rotation {
                    from: 0; to: 360; duration: 1000; loops: Animation.Infinite; running: true
                }
            }
        }
    }
}
