import QtQuick

// The organisation's most recent sessions as the service lists them: who,
// to which device (with its ID to copy or to save in the address book),
// the mode, when and for how long, and whether it is still going on.
Tarjeta {
    id: tabla
    objectName: "conexion-accesos"
    property var filas: []
    signal copiar(var displayId)
    signal guardar(var displayId)
    clip: true
    implicitHeight: columna.height
    // Relative widths of the five columns.
    readonly property var pesos: [4, 4, 3, 3, 2]
    readonly property real util: width - 40 - 4 * 12
    function ancho(i) { return util * pesos[i] / 16 }

    Column {
        id: columna
        width: parent.width

        Item {
            width: parent.width
            height: cabecera.height + 36
            Rectangle {
                x: 20; y: 18
                width: 40; height: 40; radius: 10
                color: Tema.panel
                Icono { anchors.centerIn: parent; nombre: "history"; tamano: 22; color: Tema.gris }
            }
            Column {
                id: cabecera
                x: 72; y: 18
                width: parent.width - 72 - 20
                spacing: 2
                Text { text: "Últimos accesos"; color: Tema.texto; font.family: Tema.titulos; font.weight: Font.Bold; font.pixelSize: 18 }
                Text { width: parent.width; wrapMode: Text.Wrap; text: "Las sesiones más recientes de tu organización, según el servidor."; color: Tema.gris; font.family: Tema.cuerpo; font.pixelSize: 13 }
            }
        }

        Item {
            objectName: "conexion-accesos-vacio"
            visible: tabla.filas.length === 0
            width: parent.width
            height: vacio.implicitHeight + 20
            Text {
                id: vacio
                x: 20
                width: parent.width - 40
                wrapMode: Text.Wrap
                text: "Todavía no hay sesiones registradas."
                color: Tema.gris
                font.family: Tema.cuerpo
                font.pixelSize: 13
            }
        }

        Rectangle {
            visible: tabla.filas.length > 0
            width: parent.width
            height: visible ? 34 : 0
            color: Tema.fondo
            Rectangle { width: parent.width; height: 1; color: Tema.borde }
            Rectangle { y: parent.height - 1; width: parent.width; height: 1; color: Tema.borde }
            Row {
                x: 20
                height: parent.height
                spacing: 12
                Repeater {
                    model: ["QUIÉN SE CONECTÓ", "A QUÉ EQUIPO", "MODO", "CUÁNDO Y DURACIÓN", "ESTADO"]
                    Text {
                        width: tabla.ancho(index)
                        height: parent.height
                        verticalAlignment: Text.AlignVCenter
                        text: modelData
                        elide: Text.ElideRight
                        color: Tema.gris
                        font.family: Tema.mono
                        font.weight: Font.DemiBold
                        font.pixelSize: 10
                        font.letterSpacing: 0.8
                    }
                }
            }
        }

        Repeater {
            model: tabla.filas
            Item {
                id: fila
                objectName: "acceso-" + modelData.id
                width: columna.width
                height: 60
                readonly property var a: modelData
                Rectangle { visible: index > 0; width: parent.width; height: 1; color: Tema.borde }
                Row {
                    x: 20
                    height: parent.height
                    spacing: 12

                    Column {
                        width: tabla.ancho(0)
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Text {
                            width: parent.width
                            text: fila.a.email !== "" ? fila.a.email : fila.a.viewer
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Tema.texto
                            font.family: Tema.cuerpo
                            font.weight: Font.DemiBold
                            font.pixelSize: 13
                        }
                        Text {
                            visible: fila.a.email !== ""
                            width: parent.width
                            text: fila.a.viewer
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Tema.gris
                            font.family: Tema.mono
                            font.pixelSize: 11
                        }
                    }

                    Item {
                        width: tabla.ancho(1)
                        height: parent.height
                        Column {
                            width: parent.width - iconos.width - (iconos.width > 0 ? 4 : 0)
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text {
                                width: parent.width
                                text: fila.a.host
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Tema.texto
                                font.family: Tema.cuerpo
                                font.pixelSize: 13
                            }
                            Text {
                                visible: fila.a.lineaId !== ""
                                text: fila.a.lineaId
                                color: Tema.gris
                                font.family: Tema.mono
                                font.pixelSize: 11
                            }
                        }
                        Row {
                            id: iconos
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            BotonIcono {
                                objectName: "acceso-copiar-" + fila.a.id
                                visible: fila.a.displayId !== 0
                                width: 28; height: 28
                                icono: "content_copy"
                                consejo: "Copiar el ID"
                                onClicked: tabla.copiar(fila.a.displayId)
                            }
                            BotonIcono {
                                objectName: "acceso-guardar-" + fila.a.id
                                visible: fila.a.guardar
                                width: 28; height: 28
                                icono: "bookmark_add"
                                consejo: "Guardar en la libreta"
                                onClicked: tabla.guardar(fila.a.displayId)
                            }
                        }
                    }

                    Item {
                        width: tabla.ancho(2)
                        height: parent.height
                        Rectangle {
                            objectName: "acceso-modo-" + fila.a.id
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.min(parent.width, modo.implicitWidth + 12)
                            height: 20
                            radius: 4
                            color: Tema.panel
                            Text {
                                id: modo
                                x: 6
                                width: parent.width - 12
                                anchors.verticalCenter: parent.verticalCenter
                                text: fila.a.modo
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Tema.gris
                                font.family: Tema.mono
                                font.pixelSize: 11
                            }
                        }
                    }

                    Text {
                        width: tabla.ancho(3)
                        anchors.verticalCenter: parent.verticalCenter
                        text: fila.a.cuando
                        elide: Text.ElideRight
                        color: Tema.gris
                        font.family: Tema.mono
                        font.pixelSize: 11
                    }

                    Row {
                        width: tabla.ancho(4)
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 8; height: 8; radius: 4
                            color: fila.a.enCurso ? "#059669" : Tema.bordeCampo
                        }
                        Text {
                            objectName: "acceso-estado-" + fila.a.id
                            text: fila.a.enCurso ? "En curso" : "Terminada"
                            color: fila.a.enCurso ? "#047857" : Tema.gris
                            font.family: Tema.cuerpo
                            font.weight: Font.Medium
                            font.pixelSize: 12
                        }
                    }
                }
            }
        }
    }
}
