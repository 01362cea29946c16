import QtQuick

// A device's avatar: its colour at 14 % behind its icon, grey without a colour.
Rectangle {
    id: avatar
    property string glifo: "devices"
    // "#RRGGBB", or "" for none.
    property string tinta: ""
    property int tamano: 32
    width: tamano
    height: tamano
    radius: 6
    color: tinta !== "" ? "#24" + tinta.substring(1) : Tema.panel
    Icono {
        anchors.centerIn: parent
        nombre: avatar.glifo
        tamano: Math.round(avatar.tamano * 0.52)
        color: avatar.tinta !== "" ? avatar.tinta : Tema.gris
    }
}
