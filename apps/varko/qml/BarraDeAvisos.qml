import QtQuick

// The window's message bar: the newest notice replaces the one on show.
Rectangle {
    id: barra
    objectName: "aviso"
    property string texto: ""
    function mostrar(t) { texto = t; reloj.restart() }
    visible: texto !== ""
    width: Math.min(560, Math.max(240, etiqueta.implicitWidth + 40))
    height: etiqueta.implicitHeight + 24
    radius: 8
    color: "#1A1D20"
    Text {
        id: etiqueta
        objectName: "aviso-texto"
        x: 20
        width: barra.width - 40
        anchors.verticalCenter: parent.verticalCenter
        wrapMode: Text.Wrap
        text: barra.texto
        textFormat: Text.PlainText
        color: "white"
        font.family: Tema.cuerpo
        font.pixelSize: 13
    }
    Timer { id: reloj; interval: 4000; onTriggered: barra.texto = "" }
}
