import QtQuick
import QtQuick.Controls

// A 32 px icon button with a tooltip; dimmed draws it light grey.
ToolButton {
    id: b
    property string icono
    property string consejo
    property bool atenuado: false
    width: 32
    height: 32
    padding: 0
    ToolTip.visible: hovered && consejo !== ""
    ToolTip.text: consejo
    contentItem: Icono { nombre: b.icono; tamano: 18; color: b.atenuado || !b.enabled ? Tema.bordeCampo : Tema.gris }
    background: Rectangle { radius: 4; color: b.hovered ? Tema.panel : "transparent" }
}
