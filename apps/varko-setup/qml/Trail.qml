import QtQuick

// A caption in capitals.
Text {
    property string caption
    color: Theme.textMuted
    text: caption.toLocaleUpperCase(Qt.locale("es_ES"))
    textFormat: Text.PlainText
    font: Qt.font({ family: "JetBrains Mono", weight: Font.Normal, pixelSize: 11, letterSpacing: 1 })
}
