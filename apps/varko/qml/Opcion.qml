import QtQuick
import QtQuick.Controls

// An icon choice: a 36 px tile, outlined in the accent colour while chosen.
Rectangle {
    id: opcion
    property string etiqueta
    property bool elegida: false
    signal elegir()
    width: 36
    height: 36
    radius: 4
    color: elegida ? Tema.panel : "white"
    border.width: elegida ? 1.5 : 1
    border.color: elegida ? Tema.primario : Tema.borde
    opacity: enabled ? 1 : 0.6
    Accessible.role: Accessible.Button
    Accessible.name: etiqueta
    Accessible.checked: elegida
    ToolTip.visible: zona.containsMouse
    ToolTip.delay: 400
    ToolTip.text: etiqueta
    MouseArea { id: zona; anchors.fill: parent; hoverEnabled: true; enabled: opcion.enabled; onClicked: opcion.elegir() }
}
