import QtQuick

// A fully rounded pill: the text on one line in the monospace style, a thin
// border in the text's colour.
Rectangle {
    id: p
    property string texto
    property color fondo: Tema.panel
    property color tinta: Tema.gris
    implicitWidth: etiqueta.implicitWidth + 16
    implicitHeight: 22
    width: implicitWidth
    height: implicitHeight
    radius: height / 2
    color: fondo
    border.width: 1
    border.color: Qt.rgba(tinta.r, tinta.g, tinta.b, 0.2)
    Text {
        id: etiqueta
        anchors.centerIn: parent
        text: p.texto
        textFormat: Text.PlainText
        color: p.tinta
        font.family: Tema.mono
        font.weight: Font.DemiBold
        font.pixelSize: 11
        font.letterSpacing: 0.3
    }
}
