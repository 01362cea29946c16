import QtQuick
import QtQuick.Controls

// A labelled text field with a leading icon and a message under it.
Column {
    id: campo
    property alias etiqueta: rotulo.text
    property alias icono: icono.nombre
    property alias texto: entrada.text
    property alias entrada: entrada
    property string mensaje
    property Item final_: null
    spacing: 6

    Text {
        id: rotulo
        textFormat: Text.PlainText
        color: Tema.texto
        font.family: Tema.cuerpo
        font.weight: Font.Medium
        font.pixelSize: 13
    }
    TextField {
        id: entrada
        width: campo.width
        height: 44
        leftPadding: 40
        rightPadding: 44
        color: Tema.texto
        font.family: Tema.cuerpo
        font.pixelSize: 14
        selectByMouse: true
        background: Rectangle {
            color: "white"
            radius: 6
            border.width: entrada.activeFocus ? 2 : 1
            border.color: campo.mensaje !== "" ? Tema.error : (entrada.activeFocus ? Tema.foco : Tema.bordeCampo)
        }
        Icono {
            id: icono
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            color: Tema.gris
        }
    }
    Text {
        visible: campo.mensaje !== ""
        text: campo.mensaje
        textFormat: Text.PlainText
        color: Tema.error
        font.family: Tema.cuerpo
        font.pixelSize: 12
    }
}
