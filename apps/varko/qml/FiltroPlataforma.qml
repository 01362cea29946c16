import QtQuick
import QtQuick.Controls

// The platform filter: the chosen platform or "Plataforma", and a menu of
// every platform under it.
Button {
    id: filtro
    objectName: "equipos-plataforma"
    property var estado
    readonly property bool conFiltro: !!estado && estado.plataforma !== ""
    height: 40
    leftPadding: 12
    rightPadding: 8
    ToolTip.visible: hovered
    ToolTip.text: "Filtrar por plataforma"
    onClicked: menu.popup(filtro, 0, filtro.height + 4)
    contentItem: Row {
        spacing: 4
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: filtro.conFiltro ? filtro.estado.nombreDePlataforma : "Plataforma"
            color: filtro.conFiltro ? Tema.texto : Tema.gris
            font.family: Tema.cuerpo
            font.weight: Font.Medium
            font.pixelSize: 13
        }
        Icono { anchors.verticalCenter: parent.verticalCenter; nombre: "expand_more"; tamano: 18; color: Tema.gris }
    }
    background: Rectangle {
        radius: 6
        color: "white"
        border.width: filtro.conFiltro ? 1.5 : 1
        border.color: filtro.conFiltro ? Tema.primario : Tema.bordeCampo
    }
    Menu {
        id: menu
        objectName: "equipos-plataforma-menu"
        MenuItem {
            objectName: "plataforma-todas"
            height: 38
            text: "Todas las plataformas"
            font.family: Tema.cuerpo
            font.pixelSize: 13
            onTriggered: filtro.estado.ponerPlataforma("")
        }
        Repeater {
            model: filtro.estado ? filtro.estado.plataformas : []
            delegate: MenuItem {
                objectName: "plataforma-" + modelData.clave
                height: 38
                text: modelData.nombre
                font.family: Tema.cuerpo
                font.pixelSize: 13
                leftPadding: 40
                onTriggered: filtro.estado.ponerPlataforma(modelData.clave)
                Icono { x: 12; anchors.verticalCenter: parent.verticalCenter; nombre: modelData.icono; tamano: 18; color: Tema.gris }
            }
        }
    }
}
