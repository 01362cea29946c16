import QtQuick
import QtQuick.Controls

// Online or not: a ringed dot, with its word unless compact.
Row {
    id: marca
    property bool enLinea: false
    property bool compacto: false
    spacing: 8
    Rectangle {
        id: punto
        anchors.verticalCenter: parent.verticalCenter
        width: 8; height: 8; radius: 4
        color: marca.enLinea ? "#059669" : "transparent"
        border.width: 1.5
        border.color: marca.enLinea ? "#059669" : Tema.bordeCampo
        Accessible.name: marca.enLinea ? "En línea" : "Desconectado"
        HoverHandler { id: sobrePunto; enabled: marca.compacto }
        ToolTip.visible: marca.compacto && sobrePunto.hovered
        ToolTip.text: marca.enLinea ? "En línea" : "Desconectado"
    }
    Text {
        visible: !marca.compacto
        anchors.verticalCenter: parent.verticalCenter
        text: marca.enLinea ? "En línea" : "Desconectado"
        color: marca.enLinea ? Tema.texto : Tema.apagado
        font.family: Tema.cuerpo
        font.weight: marca.enLinea ? Font.Medium : Font.Normal
        font.pixelSize: 13
    }
}
