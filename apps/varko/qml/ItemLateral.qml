import QtQuick

// One entry of the side rail.
Rectangle {
    id: item
    property string etiqueta
    property string icono
    property bool elegido: false
    signal pulsado()
    height: 40
    radius: 6
    color: elegido ? Tema.primario : "transparent"
    Behavior on color { ColorAnimation { duration: 200 } }
    Row {
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
        Icono { nombre: item.icono; tamano: 18; color: item.elegido ? "white" : Tema.gris }
        Text {
            text: item.etiqueta
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            color: item.elegido ? "white" : Tema.gris
            font.family: Tema.cuerpo
            font.pixelSize: 14
            font.weight: item.elegido ? Font.Bold : Font.Medium
        }
    }
    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: item.pulsado() }
}
