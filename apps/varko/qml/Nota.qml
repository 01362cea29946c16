import QtQuick

// A small rounded note.
Rectangle {
    property string texto
    property color fondo
    property color tinta
    implicitHeight: t.implicitHeight + 16
    radius: 6
    color: fondo
    Text {
        id: t
        x: 10; y: 8
        width: parent.width - 20
        wrapMode: Text.Wrap
        text: parent.texto
        textFormat: Text.PlainText
        color: parent.tinta
        font.family: Tema.cuerpo
        font.pixelSize: 13
    }
}
