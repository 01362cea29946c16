import QtQuick
import QtQuick.Controls

// Edits a device's alias, icon and colour; the header previews each choice.
Item {
    id: capa
    objectName: "editar-dialogo"
    property var dialogo: null
    visible: !!dialogo && dialogo.abierto
    readonly property bool ocupado: !!dialogo && dialogo.guardando

    onVisibleChanged: if (visible) Qt.callLater(() => campoNombre.forceActiveFocus())

    Rectangle { anchors.fill: parent; color: "#401A1D20" }
    MouseArea { anchors.fill: parent }

    Rectangle {
        id: caja
        width: Math.min(460, capa.width - 48)
        height: Math.min(capa.height - 48, cabeza.height + 1 + cuerpo.implicitHeight + 40 + pie.height)
        anchors.centerIn: parent
        radius: 8
        color: "white"
        clip: true

        Item {
            id: cabeza
            width: parent.width
            height: 76
            AvatarEquipo {
                x: 20
                anchors.verticalCenter: parent.verticalCenter
                tamano: 44
                glifo: capa.dialogo ? capa.dialogo.glifoAvatar : "devices"
                tinta: capa.dialogo ? capa.dialogo.colorAvatar : ""
            }
            Column {
                x: 20 + 44 + 14
                width: parent.width - x - 56
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    objectName: "editar-titulo"
                    width: parent.width
                    text: capa.dialogo ? capa.dialogo.titulo : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Tema.texto
                    font.family: Tema.titulos
                    font.weight: Font.DemiBold
                    font.pixelSize: 17
                }
                Text {
                    width: parent.width
                    text: capa.dialogo ? capa.dialogo.subtitulo : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Tema.gris
                    font.family: Tema.mono
                    font.pixelSize: 12
                }
            }
            BotonIcono {
                objectName: "editar-cerrar"
                anchors.right: parent.right
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                enabled: !capa.ocupado
                icono: "close"
                consejo: "Cerrar"
                onClicked: capa.dialogo.cerrar()
            }
        }
        Rectangle { y: cabeza.height; width: parent.width; height: 1; color: Tema.borde }

        Flickable {
            y: cabeza.height + 1
            width: parent.width
            height: caja.height - y - pie.height
            contentHeight: cuerpo.implicitHeight + 40
            clip: true
            Column {
                id: cuerpo
                x: 20; y: 20
                width: parent.width - 40
                spacing: 8

                Text { text: "Nombre"; color: Tema.texto; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 13 }
                TextField {
                    id: campoNombre
                    objectName: "editar-nombre"
                    width: parent.width
                    height: 40
                    leftPadding: 12
                    rightPadding: 52
                    enabled: !capa.ocupado
                    text: capa.dialogo ? capa.dialogo.nombre : ""
                    placeholderText: "Caja 1, Recepción, Portátil de Marta…"
                    placeholderTextColor: "#ADB5BD"
                    color: Tema.texto
                    font.family: Tema.cuerpo
                    font.pixelSize: 14
                    onTextEdited: capa.dialogo.nombre = text
                    onAccepted: if (!capa.ocupado) capa.dialogo.guardar()
                    background: Rectangle {
                        radius: 6
                        color: "white"
                        border.width: campoNombre.activeFocus ? 1.5 : 1
                        border.color: campoNombre.activeFocus ? Tema.foco : Tema.bordeCampo
                    }
                    Text {
                        objectName: "editar-contador"
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: (capa.dialogo ? capa.dialogo.caracteres : 0) + "/64"
                        color: Tema.apagado
                        font.family: Tema.cuerpo
                        font.pixelSize: 12
                    }
                }
                Text { text: "Lo ve toda tu organización"; color: Tema.apagado; font.family: Tema.cuerpo; font.pixelSize: 12 }
                Item { width: 1; height: 8 }

                Text { text: "Icono"; color: Tema.texto; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 13 }
                Flow {
                    width: parent.width
                    spacing: 6
                    Opcion {
                        objectName: "editar-icono-auto"
                        etiqueta: "Automático"
                        elegida: !!capa.dialogo && capa.dialogo.iconoAutomatico
                        enabled: !capa.ocupado
                        onElegir: capa.dialogo.elegirIcono("")
                        Text {
                            anchors.centerIn: parent
                            text: "Auto"
                            color: parent.elegida ? Tema.texto : Tema.gris
                            font.family: Tema.cuerpo
                            font.weight: Font.DemiBold
                            font.pixelSize: 11
                        }
                    }
                    Repeater {
                        model: capa.dialogo ? capa.dialogo.opcionesDeIcono : []
                        delegate: Opcion {
                            objectName: "editar-icono-" + modelData.clave
                            etiqueta: modelData.etiqueta
                            elegida: !!capa.dialogo && !capa.dialogo.iconoAutomatico && capa.dialogo.icono === modelData.clave
                            enabled: !capa.ocupado
                            onElegir: capa.dialogo.elegirIcono(modelData.clave)
                            Icono { anchors.centerIn: parent; nombre: modelData.glifo; tamano: 18; color: parent.elegida ? Tema.texto : Tema.gris }
                        }
                    }
                }
                Item { width: 1; height: 8 }

                Text { text: "Color"; color: Tema.texto; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 13 }
                Flow {
                    width: parent.width
                    spacing: 8
                    Muestra {
                        objectName: "editar-color-ninguno"
                        etiqueta: "Sin color"
                        elegida: !!capa.dialogo && capa.dialogo.sinColor
                        enabled: !capa.ocupado
                        onElegir: capa.dialogo.elegirColor("")
                    }
                    Repeater {
                        model: capa.dialogo ? capa.dialogo.opcionesDeColor : []
                        delegate: Muestra {
                            objectName: "editar-color-" + modelData.clave
                            etiqueta: modelData.etiqueta
                            tinta: modelData.color
                            elegida: !!capa.dialogo && !capa.dialogo.sinColor && capa.dialogo.color === modelData.clave
                            enabled: !capa.ocupado
                            onElegir: capa.dialogo.elegirColor(modelData.clave)
                        }
                    }
                }

                Rectangle {
                    objectName: "editar-error"
                    visible: !!capa.dialogo && capa.dialogo.error !== ""
                    width: parent.width
                    height: visible ? Math.max(40, textoError.implicitHeight + 20) : 0
                    radius: 6
                    color: "#FEF2F2"
                    Icono { x: 10; y: 10; nombre: "error_outline"; tamano: 18; color: Tema.error }
                    Text {
                        id: textoError
                        x: 36; y: 10
                        width: parent.width - 46
                        wrapMode: Text.Wrap
                        text: capa.dialogo ? capa.dialogo.error : ""
                        textFormat: Text.PlainText
                        color: Tema.error
                        font.family: Tema.cuerpo
                        font.pixelSize: 13
                    }
                }
            }
        }

        Rectangle {
            id: pie
            anchors.bottom: parent.bottom
            width: parent.width
            height: 64
            color: Tema.fondo
            Rectangle { width: parent.width; height: 1; color: Tema.borde }
            Row {
                anchors.right: parent.right
                anchors.rightMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                BotonSecundario {
                    objectName: "editar-cancelar"
                    alto: 38
                    enabled: !capa.ocupado
                    text: "Cancelar"
                    onClicked: capa.dialogo.cerrar()
                }
                BotonPrimario {
                    objectName: "editar-guardar"
                    alto: 38
                    width: Math.max(96, implicitWidth)
                    enabled: !capa.ocupado
                    text: capa.ocupado ? "Guardando…" : "Guardar"
                    onClicked: capa.dialogo.guardar()
                }
            }
        }
    }
}
