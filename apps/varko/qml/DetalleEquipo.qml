import QtQuick
import QtQuick.Controls

// The selected device beside the table: its name, ID, actions and data.
Rectangle {
    id: panel
    objectName: "equipos-detalle"
    property var equipo: ({})
    signal conectar()
    signal editar()
    signal favorito()
    signal copiarId()
    signal cerrar()
    width: 336
    color: "white"
    Rectangle { width: 1; height: parent.height; color: Tema.borde }

    Item {
        id: cabeza
        x: 1
        width: parent.width - 1
        height: 56
        Text {
            x: 20
            anchors.verticalCenter: parent.verticalCenter
            text: "Detalle del equipo"
            color: Tema.texto
            font.family: Tema.titulos
            font.weight: Font.Bold
            font.pixelSize: 15
        }
        BotonIcono {
            objectName: "detalle-cerrar"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            icono: "close"
            consejo: "Cerrar detalle"
            onClicked: panel.cerrar()
        }
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Tema.borde }
    }

    Flickable {
        x: 1
        y: cabeza.height
        width: parent.width - 1
        height: parent.height - y
        contentHeight: cuerpo.implicitHeight + 40
        clip: true
        Column {
            id: cuerpo
            x: 20; y: 20
            width: parent.width - 40
            spacing: 16

            Row {
                width: parent.width
                spacing: 14
                AvatarEquipo {
                    tamano: 52
                    glifo: panel.equipo.glifo || "devices"
                    tinta: panel.equipo.colorAvatar || ""
                }
                Column {
                    width: parent.width - 52 - 14
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    Text {
                        objectName: "detalle-nombre"
                        width: parent.width
                        text: panel.equipo.nombre || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        color: Tema.texto
                        font.family: Tema.titulos
                        font.weight: Font.Bold
                        font.pixelSize: 18
                    }
                    MarcaDeEstado { enLinea: !!panel.equipo.online }
                }
            }

            Rectangle {
                width: parent.width
                height: 76
                radius: 8
                color: Tema.fondo
                border.color: Tema.borde
                Column {
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Text {
                        text: "ID del equipo"
                        color: Tema.gris
                        font.family: Tema.cuerpo
                        font.pixelSize: 12
                    }
                    TextEdit {
                        objectName: "detalle-id"
                        readOnly: true
                        selectByMouse: true
                        text: panel.equipo.displayIdFormateado || ""
                        textFormat: TextEdit.PlainText
                        color: Tema.texto
                        font.family: Tema.mono
                        font.weight: Font.DemiBold
                        font.pixelSize: 22
                    }
                }
                BotonIcono {
                    objectName: "detalle-copiar"
                    anchors.right: parent.right
                    anchors.rightMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                    icono: "content_copy"
                    consejo: "Copiar ID"
                    onClicked: panel.copiarId()
                }
            }

            BotonPrimario {
                objectName: "detalle-conectar"
                width: parent.width
                alto: 42
                enabled: !!panel.equipo.online
                text: panel.equipo.online ? "Conectar" : "Equipo desconectado"
                onClicked: panel.conectar()
            }

            Row {
                width: parent.width
                spacing: 10
                BotonSecundario {
                    objectName: "detalle-editar"
                    width: (parent.width - 10) / 2
                    alto: 36
                    icono: "edit"
                    text: "Editar"
                    onClicked: panel.editar()
                }
                BotonSecundario {
                    objectName: "detalle-favorito"
                    width: (parent.width - 10) / 2
                    alto: 36
                    icono: panel.equipo.favorite ? "star" : "star_outline"
                    tintaIcono: panel.equipo.favorite ? Tema.secundario : Tema.gris
                    text: "Favorito"
                    onClicked: panel.favorito()
                }
            }

            Rectangle { width: parent.width; height: 1; color: Tema.borde }

            Column {
                width: parent.width
                spacing: 12
                Repeater {
                    model: [
                        { clave: "plataforma", etiqueta: "Plataforma" },
                        { clave: "hostname", etiqueta: "Nombre de máquina" },
                        { clave: "alias", etiqueta: "Nombre asignado" },
                        { clave: "ultima", etiqueta: "Tu última conexión" }
                    ]
                    delegate: Row {
                        width: parent.width
                        Text {
                            width: 132
                            text: modelData.etiqueta
                            color: Tema.gris
                            font.family: Tema.cuerpo
                            font.pixelSize: 13
                        }
                        Text {
                            objectName: "detalle-" + modelData.clave
                            width: parent.width - 132
                            text: panel.equipo[modelData.clave] || ""
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Tema.texto
                            font.family: Tema.cuerpo
                            font.pixelSize: 13
                        }
                    }
                }
            }
        }
    }
}
