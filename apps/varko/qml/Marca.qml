import QtQuick

// The brand wordmark at a given height.
Text {
    property real alto: 40
    height: alto
    text: "varko"
    textFormat: Text.PlainText
    color: Tema.primario
    font.family: Tema.titulos
    font.weight: Font.ExtraBold
    font.pixelSize: Math.round(alto * 0.8)
    font.letterSpacing: -alto * 0.02
    verticalAlignment: Text.AlignVCenter
}
