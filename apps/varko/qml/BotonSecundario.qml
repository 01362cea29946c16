import QtQuick
import QtQuick.Controls

// The outlined button: dark text on white with a grey border, an optional icon.
Button {
    id: b
    property real alto: 32
    property string icono: ""
    property color tintaIcono: Tema.gris
    implicitHeight: alto
    leftPadding: 12
    rightPadding: 12
    contentItem: Item {
        implicitWidth: fila.implicitWidth
        implicitHeight: fila.implicitHeight
        Row {
            id: fila
            anchors.centerIn: parent
            spacing: 6
            Icono {
                visible: b.icono !== ""
                anchors.verticalCenter: parent.verticalCenter
                nombre: b.icono
                tamano: 16
                color: b.enabled ? b.tintaIcono : Tema.apagado
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: b.text
                color: b.enabled ? Tema.texto : Tema.apagado
                font.family: Tema.cuerpo
                font.weight: Font.DemiBold
                font.pixelSize: 13
            }
        }
    }
    background: Rectangle { radius: 4; color: b.hovered && b.enabled ? Tema.fondo : "white"; border.color: Tema.bordeCampo }
}
