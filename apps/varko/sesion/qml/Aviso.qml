import QtQuick

// The window's snack bar: a short message at the bottom for 3 s; a new one
// replaces the one on display.
Rectangle {
    id: aviso
    objectName: "aviso"
    property string texto: ""
    function mostrar(t) {
        texto = t
        reloj.restart()
    }
    visible: texto.length > 0
    width: Math.min(texto_.implicitWidth + 32, parent ? parent.width - 32 : 560)
    height: texto_.implicitHeight + 20
    radius: 8
    color: "#1A1D20"
    Text {
        id: texto_
        objectName: "aviso-texto"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, aviso.width - 32)
        text: aviso.texto
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: "Inter"; font.pixelSize: 13; font.weight: Font.Medium
        color: "#FFFFFF"
    }
    Timer {
        id: reloj
        interval: 3000
        onTriggered: aviso.texto = ""
    }
}
