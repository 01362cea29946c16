import QtQuick

// The connection page's card: white and rounded, a light grey border and a
// faint shadow.
Rectangle {
    radius: 12
    color: "white"
    border.color: Tema.borde
    Rectangle {
        z: -1
        y: 2
        width: parent.width
        height: parent.height
        radius: parent.radius
        color: "#0F1A1D20"
    }
}
