import QtQuick
import QtQuick.Controls

// One address-book entry: the last session's picture when there is one, the
// name and ID with the "Más" menu, and "Iniciar sesión".
Rectangle {
    id: tarjeta
    objectName: "contacto-" + contacto.displayId
    property var contacto: ({})
    signal iniciar()
    signal renombrar()
    signal quitar()
    height: columna.implicitHeight
    radius: 8
    color: "white"
    border.color: Tema.borde

    // The faint shadow under the card.
    Rectangle {
        z: -1
        x: 0; y: 2
        width: parent.width; height: parent.height
        radius: 8
        color: "#0F1A1D20"
    }

    Column {
        id: columna
        width: parent.width

        Item {
            visible: tarjeta.contacto.miniatura !== ""
            width: parent.width
            height: visible ? Math.round(width * 9 / 16) : 0
            clip: true
            Rectangle {
                anchors.fill: parent
                anchors.margins: 1
                color: Tema.panel
                radius: 7
            }
            Image {
                objectName: "contacto-miniatura-" + tarjeta.contacto.displayId
                anchors.fill: parent
                anchors.margins: 1
                source: tarjeta.contacto.miniatura
                fillMode: Image.PreserveAspectCrop
                asynchronous: true
                cache: false
                visible: status === Image.Ready
            }
        }

        Item {
            width: parent.width
            height: 72
            Rectangle {
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 40; height: 40; radius: 8
                color: Tema.panel
                Icono { anchors.centerIn: parent; nombre: "bookmark_border"; tamano: 20; color: Tema.gris }
            }
            Column {
                x: 68
                width: parent.width - 68 - 48
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    width: parent.width
                    text: tarjeta.contacto.nombre || ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Tema.texto
                    font.family: Tema.cuerpo
                    font.weight: Font.DemiBold
                    font.pixelSize: 15
                }
                Text {
                    text: "ID " + (tarjeta.contacto.displayIdFormateado || "")
                    color: Tema.gris
                    font.family: Tema.mono
                    font.weight: Font.Medium
                    font.pixelSize: 12
                }
            }
            BotonIcono {
                objectName: "contacto-menu-" + tarjeta.contacto.displayId
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                icono: "more_horiz"
                consejo: "Más"
                onClicked: menu.popup(this, 0, height)
                Menu {
                    id: menu
                    objectName: "contacto-opciones-" + tarjeta.contacto.displayId
                    MenuItem {
                        objectName: "contacto-renombrar-" + tarjeta.contacto.displayId
                        text: "Cambiar el nombre"
                        font.family: Tema.cuerpo
                        font.pixelSize: 13
                        onTriggered: tarjeta.renombrar()
                    }
                    MenuItem {
                        objectName: "contacto-quitar-" + tarjeta.contacto.displayId
                        text: "Quitar de la libreta"
                        font.family: Tema.cuerpo
                        font.pixelSize: 13
                        onTriggered: tarjeta.quitar()
                    }
                }
            }
        }

        Item {
            width: parent.width
            height: 36 + 16
            BotonPrimario {
                objectName: "contacto-iniciar-" + tarjeta.contacto.displayId
                x: 16
                width: parent.width - 32
                alto: 36
                text: "Iniciar sesión"
                onClicked: tarjeta.iniciar()
            }
        }
    }
}
