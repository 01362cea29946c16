import QtQuick
import QtQuick.Controls

// A colour swatch: a disc of the colour, or white with a minus for none,
// inside a ring in the accent colour while chosen.
Rectangle {
    id: muestra
    property string etiqueta
    property string tinta: ""
    property bool elegida: false
    signal elegir()
    width: 30
    height: 30
    radius: 15
    color: "transparent"
    border.width: 1.5
    border.color: elegida ? Tema.primario : "transparent"
    opacity: enabled ? 1 : 0.6
    Accessible.role: Accessible.Button
    Accessible.name: etiqueta
    Accessible.checked: elegida
    ToolTip.visible: zona.containsMouse
    ToolTip.delay: 400
    ToolTip.text: etiqueta
    Rectangle {
        anchors.fill: parent
        anchors.margins: 3
        radius: width / 2
        color: muestra.tinta !== "" ? muestra.tinta : "white"
        border.width: muestra.tinta !== "" ? 0 : 1
        border.color: Tema.bordeCampo
        Rectangle {
            visible: muestra.tinta === ""
            anchors.centerIn: parent
            width: 8; height: 1.5
            color: Tema.bordeCampo
        }
    }
    MouseArea { id: zona; anchors.fill: parent; hoverEnabled: true; enabled: muestra.enabled; onClicked: muestra.elegir() }
}
