import QtQuick
import QtQuick.Controls

// The dialog's full-width buttons: filled or outlined, 42 px high.
Button {
    id: boton
    property bool primario: false
    property string icono
    height: 42
    contentItem: Item {
      implicitHeight: 42
      Row {
        spacing: 8
        anchors.centerIn: parent
        Icono {
            nombre: boton.icono
            color: boton.primario ? (boton.enabled ? "white" : Tema.apagado) : (boton.enabled ? Tema.texto : Tema.apagado)
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: boton.text
            anchors.verticalCenter: parent.verticalCenter
            color: boton.primario ? (boton.enabled ? "white" : Tema.apagado) : (boton.enabled ? Tema.texto : Tema.apagado)
            font.family: Tema.cuerpo
            font.weight: Font.DemiBold
            font.pixelSize: 14
        }
      }
    }
    background: Rectangle {
        radius: 6
        color: boton.primario ? (boton.enabled ? Tema.primario : Tema.panel) : "white"
        border.width: boton.primario ? 0 : 1
        border.color: Tema.bordeCampo
    }
}
