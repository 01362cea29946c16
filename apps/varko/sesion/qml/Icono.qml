import QtQuick

// A Material icon by its glyph name.
Text {
    property string nombre
    property int tamano: 18
    text: nombre
    font.family: "Material Icons"
    font.pixelSize: tamano
    textFormat: Text.PlainText
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
}
