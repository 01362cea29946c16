import QtQuick
import QtQuick.Controls

// The header's monitor selector: shown with two or more monitors; its menu
// lists them in order and marks the selected one.
Button {
    id: selector
    objectName: "sesion-monitor"
    property var pantalla
    readonly property var monitores: pantalla ? pantalla.monitores : []
    visible: monitores.length >= 2
    height: 34
    ToolTip.visible: hovered && !menu.visible
    ToolTip.text: "Cambiar de pantalla"
    onClicked: menu.open()
    contentItem: Icono { nombre: "desktop_windows"; tamano: 18; color: "#1A1D20" }
    background: Rectangle { radius: 8; color: selector.hovered ? "#F1F3F5" : "transparent"; border.color: "#E2E5E9" }

    Menu {
        id: menu
        objectName: "sesion-monitor-menu"
        y: selector.height + 4
        Repeater {
            model: selector.monitores
            delegate: MenuItem {
                id: entrada
                required property int index
                required property int modelData
                objectName: "sesion-monitor-" + modelData
                text: index === 0 ? "Pantalla 1 (principal)" : "Pantalla " + (index + 1)
                checkable: true
                checked: selector.pantalla ? selector.pantalla.monitor === modelData : false
                font.family: "Inter"; font.pixelSize: 13
                // The mark of the selected monitor, in the app's icon font.
                indicator: Icono {
                    x: entrada.leftPadding
                    anchors.verticalCenter: parent.verticalCenter
                    width: 18
                    nombre: "check"; tamano: 18; color: "#D63D00"
                    visible: entrada.checked
                }
                onTriggered: {
                    if (selector.pantalla) selector.pantalla.elegirMonitor(modelData)
                    // The mark follows the selected monitor, not the clicks.
                    checked = Qt.binding(() => selector.pantalla ? selector.pantalla.monitor === modelData : false)
                }
            }
        }
    }
}
