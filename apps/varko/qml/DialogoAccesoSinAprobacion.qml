import QtQuick
import QtQuick.Controls

// The unattended-access dialog over the window.
Item {
    id: capa
    property var dialogo
    property bool mostrar: false
    signal cerrar()

    Connections {
        target: capa.dialogo
        function onVaciar() { nueva.texto = ""; repetida.texto = "" }
    }

    function guardar() { dialogo.guardar(nueva.texto, repetida.texto) }

    Rectangle { anchors.fill: parent; color: "#66000000" }
    MouseArea { anchors.fill: parent }

    Rectangle {
        width: Math.min(420, capa.width - 48)
        height: Math.min(capa.height - 48, contenido.implicitHeight + 48 + 56)
        anchors.centerIn: parent
        radius: 12
        color: "white"
        Flickable {
            x: 24; y: 24
            width: parent.width - 48
            height: parent.height - 48 - 56
            contentHeight: contenido.implicitHeight
            clip: true
            Column {
                id: contenido
                width: parent.width
                spacing: 12
                Text {
                    text: "Acceso sin aprobación"
                    color: Tema.texto
                    font.family: Tema.titulos
                    font.weight: Font.Bold
                    font.pixelSize: 20
                }
                Row {
                    spacing: 8
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 8; height: 8; radius: 4
                        color: !dialogo ? "#CBD2D9" : dialogo.estado === "on" ? "#059669" : dialogo.estado === "pausa" ? "#D97706" : "#CBD2D9"
                    }
                    Text {
                        objectName: "acceso-dialogo-estado"
                        text: dialogo ? dialogo.estadoTexto : ""
                        color: !dialogo ? Tema.apagado : dialogo.estado === "on" ? "#059669" : dialogo.estado === "pausa" ? "#D97706" : Tema.apagado
                        font.family: Tema.cuerpo
                        font.weight: Font.DemiBold
                        font.pixelSize: 14
                    }
                }
                Text {
                    objectName: "acceso-explicacion"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: dialogo ? dialogo.explicacion : ""
                    color: Tema.gris
                    font.family: Tema.cuerpo
                    font.pixelSize: 13
                    lineHeightMode: Text.FixedHeight
                    lineHeight: 19
                }
                Nota {
                    objectName: "acceso-problema"
                    visible: !!dialogo && dialogo.problema !== ""
                    width: parent.width
                    texto: dialogo ? dialogo.problema : ""
                    fondo: "#FFF2ED"
                    tinta: "#AB2F00"
                }
                Column {
                    visible: !!dialogo && dialogo.activo
                    width: parent.width
                    spacing: 6
                    Text { text: "Con contraseña se permite"; color: Tema.texto; font.family: Tema.cuerpo; font.weight: Font.Medium; font.pixelSize: 13 }
                    Row {
                        objectName: "acceso-modo"
                        width: parent.width
                        enabled: !!dialogo && !dialogo.bloqueado
                        Repeater {
                            model: [{ ver: true, texto: "Sólo ver", icono: "visibility" }, { ver: false, texto: "Control total", icono: "mouse" }]
                            delegate: Rectangle {
                                readonly property bool elegido: !!dialogo && dialogo.soloVer === modelData.ver
                                width: parent.width / 2
                                height: 38
                                color: elegido ? "#FFF2ED" : "white"
                                border.color: elegido ? Tema.primario : Tema.bordeCampo
                                Row {
                                    anchors.centerIn: parent
                                    spacing: 6
                                    Icono { nombre: modelData.icono; tamano: 16; color: parent.parent.elegido ? Tema.primario : Tema.gris }
                                    Text { anchors.verticalCenter: parent.verticalCenter; text: modelData.texto; color: Tema.texto; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 13 }
                                }
                                MouseArea { anchors.fill: parent; onClicked: dialogo.elegirModo(modelData.ver) }
                            }
                        }
                    }
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: !!dialogo && dialogo.soloVer ? "Quien entre verá la pantalla, sin teclado ni ratón, portapapeles ni archivos." : "Quien entre podrá manejar este equipo como si estuviera delante."
                        color: Tema.gris
                        font.family: Tema.cuerpo
                        font.pixelSize: 12
                    }
                }
                Campo {
                    id: nueva
                    objectName: "acceso-nueva"
                    visible: !!dialogo && dialogo.conCampos
                    width: parent.width
                    etiqueta: !!dialogo && dialogo.activo ? "Contraseña nueva" : "Contraseña"
                    icono: "lock_outline"
                    entrada.enabled: !!dialogo && !dialogo.ocupado
                    entrada.echoMode: capa.mostrar ? TextInput.Normal : TextInput.Password
                    entrada.passwordCharacter: "•"
                    entrada.inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    ToolButton {
                        objectName: "acceso-ver"
                        parent: nueva.entrada
                        anchors.right: parent.right
                        anchors.rightMargin: 4
                        anchors.verticalCenter: parent.verticalCenter
                        width: 36; height: 36
                        focusPolicy: Qt.NoFocus
                        ToolTip.visible: hovered
                        ToolTip.text: capa.mostrar ? "Ocultar" : "Mostrar"
                        contentItem: Icono { nombre: capa.mostrar ? "visibility_off" : "visibility"; color: Tema.gris }
                        background: Item {}
                        onClicked: capa.mostrar = !capa.mostrar
                    }
                }
                Text {
                    visible: nueva.visible
                    text: "Al menos 8 caracteres"
                    color: Tema.gris
                    font.family: Tema.cuerpo
                    font.pixelSize: 12
                }
                Campo {
                    id: repetida
                    objectName: "acceso-repetida"
                    visible: !!dialogo && dialogo.conCampos
                    width: parent.width
                    etiqueta: "Repite la contraseña"
                    icono: "lock_outline"
                    entrada.enabled: !!dialogo && !dialogo.ocupado
                    entrada.echoMode: capa.mostrar ? TextInput.Normal : TextInput.Password
                    entrada.passwordCharacter: "•"
                    entrada.inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    entrada.onAccepted: capa.guardar()
                }
                Nota {
                    objectName: "acceso-mensaje"
                    visible: !!dialogo && dialogo.mensaje !== ""
                    width: parent.width
                    texto: dialogo ? dialogo.mensaje : ""
                    fondo: "#FEF2F2"
                    tinta: Tema.error
                }
                Text {
                    visible: !!dialogo && dialogo.confirmando
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: "Al quitarlo, este equipo vuelve a pedir permiso en cada conexión, quien esté dentro con la contraseña se desconecta."
                    color: Tema.texto
                    font.family: Tema.cuerpo
                    font.pixelSize: 13
                }
            }
        }
        Item {
            x: 24
            width: parent.width - 48
            height: 40
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 20
            readonly property bool activo: !!dialogo && dialogo.activo
            readonly property bool cambiando: !!dialogo && dialogo.cambiando
            readonly property bool confirmando: !!dialogo && dialogo.confirmando
            BotonTexto {
                objectName: parent.confirmando ? "acceso-quitar-si" : "acceso-quitar"
                visible: parent.activo && !parent.cambiando
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                text: parent.confirmando ? "Sí, quitar" : "Quitar acceso"
                tinta: Tema.error
                enabled: !!dialogo && !dialogo.bloqueado
                onClicked: parent.confirmando ? dialogo.quitar() : dialogo.pedirQuitar()
            }
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                BotonTexto {
                    objectName: "acceso-cerrar"
                    anchors.verticalCenter: parent.verticalCenter
                    readonly property bool cancela: parent.parent.cambiando || parent.parent.confirmando
                    text: cancela ? "Cancelar" : "Cerrar"
                    tinta: Tema.texto
                    onClicked: cancela ? dialogo.cancelar() : capa.cerrar()
                }
                Button {
                    id: cambiar
                    objectName: "acceso-cambiar"
                    visible: parent.parent.activo && !parent.parent.cambiando && !parent.parent.confirmando
                    height: 38
                    leftPadding: 14
                    rightPadding: 14
                    enabled: !!dialogo && !dialogo.bloqueado
                    text: "Cambiar contraseña"
                    onClicked: dialogo.cambiar()
                    contentItem: Text { text: cambiar.text; color: cambiar.enabled ? Tema.texto : Tema.apagado; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 13; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                    background: Rectangle { radius: 6; color: "white"; border.color: Tema.bordeCampo }
                }
                BotonPrimario {
                    objectName: "acceso-guardar"
                    visible: !parent.parent.activo || parent.parent.cambiando
                    alto: 38
                    text: !!dialogo && dialogo.ocupado ? "Guardando…" : (parent.parent.activo ? "Cambiar contraseña" : "Establecer contraseña")
                    enabled: !!dialogo && !dialogo.bloqueado
                    onClicked: capa.guardar()
                }
            }
        }
    }
}
