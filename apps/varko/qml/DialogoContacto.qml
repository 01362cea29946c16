import QtQuick
import QtQuick.Controls

// The address-book entry dialog over a dark veil: ID and name, "Guardar"
// enabled only while both are valid.
Item {
    id: capa
    objectName: "contacto-dialogo"
    property var dialogo: null
    visible: !!dialogo && dialogo.abierto

    onVisibleChanged: if (visible) Qt.callLater(() => { (dialogo.idBloqueado ? campoNombre : campoId).forceActiveFocus() })

    Rectangle { anchors.fill: parent; color: "#401A1D20" }
    MouseArea { anchors.fill: parent; onClicked: capa.dialogo.cancelar() }

    Rectangle {
        width: Math.min(420, capa.width - 48)
        height: contenido.implicitHeight + 48
        anchors.centerIn: parent
        radius: 12
        color: "white"
        MouseArea { anchors.fill: parent }
        Column {
            id: contenido
            x: 24; y: 24
            width: parent.width - 48
            spacing: 8
            Text {
                objectName: "contacto-titulo"
                width: parent.width
                text: capa.dialogo ? capa.dialogo.titulo : ""
                color: Tema.texto
                font.family: Tema.titulos
                font.weight: Font.Bold
                font.pixelSize: 20
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: "Queda en tu libreta para conectarte sin volver a pedir el ID."
                color: Tema.gris
                font.family: Tema.cuerpo
                font.pixelSize: 13
            }
            Item { width: 1; height: 8 }
            Text {
                text: "ID DEL EQUIPO"
                color: Tema.gris
                font.family: Tema.mono
                font.weight: Font.DemiBold
                font.pixelSize: 11
                font.letterSpacing: 0.9
            }
            TextField {
                id: campoId
                objectName: "contacto-id"
                width: parent.width
                height: 44
                padding: 12
                enabled: !!capa.dialogo && !capa.dialogo.idBloqueado
                text: capa.dialogo ? capa.dialogo.id : ""
                maximumLength: 11
                validator: RegularExpressionValidator { regularExpression: /[0-9 .\-]*/ }
                inputMethodHints: Qt.ImhPreferNumbers
                placeholderText: "000 000 000"
                placeholderTextColor: "#ADB5BD"
                color: enabled ? Tema.texto : Tema.gris
                font.family: Tema.mono
                font.weight: Font.DemiBold
                font.pixelSize: 16
                font.letterSpacing: 1.2
                onTextEdited: capa.dialogo.id = text
                background: Rectangle {
                    radius: 6
                    color: campoId.enabled ? "white" : Tema.panel
                    border.width: campoId.activeFocus ? 1.5 : 1
                    border.color: campoId.activeFocus ? Tema.foco : Tema.bordeCampo
                }
            }
            Item { width: 1; height: 4 }
            Text {
                text: "NOMBRE"
                color: Tema.gris
                font.family: Tema.mono
                font.weight: Font.DemiBold
                font.pixelSize: 11
                font.letterSpacing: 0.9
            }
            TextField {
                id: campoNombre
                objectName: "contacto-nombre"
                width: parent.width
                height: 44
                padding: 12
                text: capa.dialogo ? capa.dialogo.nombre : ""
                placeholderText: "Por ejemplo: PC de recepción"
                placeholderTextColor: "#ADB5BD"
                color: Tema.texto
                font.family: Tema.cuerpo
                font.pixelSize: 14
                // The dialog cuts a 65th character off; the binding shows it.
                onTextEdited: capa.dialogo.nombre = text
                onAccepted: capa.dialogo.guardar()
                background: Rectangle {
                    radius: 6
                    color: "white"
                    border.width: campoNombre.activeFocus ? 1.5 : 1
                    border.color: campoNombre.activeFocus ? Tema.foco : Tema.bordeCampo
                }
            }
            Item { width: 1; height: 12 }
            Row {
                anchors.right: parent.right
                spacing: 8
                BotonTexto {
                    objectName: "contacto-cancelar"
                    text: "Cancelar"
                    onClicked: capa.dialogo.cancelar()
                }
                Button {
                    id: guardar
                    objectName: "contacto-guardar"
                    height: 38
                    leftPadding: 18; rightPadding: 18
                    enabled: !!capa.dialogo && capa.dialogo.puedeGuardar
                    text: "Guardar"
                    onClicked: capa.dialogo.guardar()
                    contentItem: Text {
                        text: guardar.text
                        color: guardar.enabled ? "white" : Tema.apagado
                        font.family: Tema.cuerpo
                        font.weight: Font.DemiBold
                        font.pixelSize: 13
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle { radius: 6; color: guardar.enabled ? Tema.primario : "#E9ECEF" }
                }
            }
        }
    }
}
