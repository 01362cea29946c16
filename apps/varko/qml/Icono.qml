import QtQuick

// A Material icon by its glyph name; no letter spacing, so the ligature holds.
Text {
    property string nombre
    property int tamano: 18
    text: nombre
    font.family: Tema.iconos
    font.pixelSize: tamano
    textFormat: Text.PlainText
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
}
