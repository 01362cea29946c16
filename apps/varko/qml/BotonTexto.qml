import QtQuick
import QtQuick.Controls

// A text button in a given colour.
Button {
    id: b
    property color tinta: Tema.texto
    height: 38
    flat: true
    contentItem: Text {
        text: b.text
        color: b.enabled ? b.tinta : Tema.apagado
        font.family: Tema.cuerpo
        font.weight: Font.DemiBold
        font.pixelSize: 13
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Item {}
}
