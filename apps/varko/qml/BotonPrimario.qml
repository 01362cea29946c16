import QtQuick
import QtQuick.Controls

// The filled button: primary with white text, grey when disabled.
Button {
    id: boton
    property bool ocupado: false
    property real alto: 44
    implicitHeight: alto
    padding: 12
    leftPadding: 16
    rightPadding: 16
    contentItem: Item {
        implicitWidth: etiqueta.implicitWidth
        implicitHeight: etiqueta.implicitHeight
        Text {
            id: etiqueta
            anchors.centerIn: parent
            visible: !boton.ocupado
            text: boton.text
            textFormat: Text.PlainText
            color: boton.enabled ? "white" : Tema.apagado
            font.family: Tema.cuerpo
            font.weight: Font.DemiBold
            font.pixelSize: 13
        }
        BusyIndicator {
            anchors.centerIn: parent
            visible: boton.ocupado
            running: boton.ocupado
            width: 20
            height: 20
        }
    }
    background: Rectangle {
        radius: 6
        color: boton.ocupado ? Tema.primario : (boton.enabled ? (boton.down ? Qt.darker(Tema.primario, 1.1) : Tema.primario) : Tema.panel)
    }
}
