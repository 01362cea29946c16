import QtQuick

// Whether this computer is reachable: a dot and a word in a bordered pill.
Rectangle {
    id: pildora
    objectName: "riel-estado"
    property var modelo: null
    width: fila.implicitWidth + 24
    height: 26
    radius: 13
    color: "white"
    border.color: Tema.borde
    Row {
        id: fila
        anchors.centerIn: parent
        spacing: 6
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 8; height: 8; radius: 4
            color: pildora.modelo ? pildora.modelo.colorDeInsignia : "#868E96"
        }
        Text {
            objectName: "riel-estado-texto"
            anchors.verticalCenter: parent.verticalCenter
            text: pildora.modelo ? pildora.modelo.insignia : "Conectando…"
            color: Tema.texto
            font.family: Tema.cuerpo
            font.weight: Font.Medium
            font.pixelSize: 12
        }
    }
}
