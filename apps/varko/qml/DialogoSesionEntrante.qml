import QtQuick
import QtQuick.Controls

// The incoming-request dialog over the whole window; a click outside or
// Escape does not close it.
Item {
    id: capa
    property var dialogo
    visible: !!dialogo && dialogo.abierto

    Rectangle { anchors.fill: parent; color: "#66000000" }
    MouseArea { anchors.fill: parent; hoverEnabled: true; onWheel: (w) => { w.accepted = true } }

    Rectangle {
        id: tarjeta
        width: Math.min(440, capa.width - 48)
        height: columna.implicitHeight + 48
        anchors.centerIn: parent
        radius: 12
        color: "white"
        Column {
            id: columna
            x: 24
            y: 24
            width: parent.width - 48
            spacing: 14
            Text {
                text: "Solicitud de conexión"
                color: Tema.texto
                font.family: Tema.titulos
                font.weight: Font.Bold
                font.pixelSize: 20
            }
            Rectangle {
                width: parent.width
                height: caja.implicitHeight + 24
                radius: 8
                color: Tema.panel
                Column {
                    id: caja
                    x: 12; y: 12
                    width: parent.width - 24
                    spacing: 4
                    Text {
                        objectName: "entrante-quien"
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: dialogo ? dialogo.quien : ""
                        textFormat: Text.PlainText
                        color: Tema.texto
                        font.family: Tema.cuerpo
                        font.weight: Font.DemiBold
                        font.pixelSize: 15
                    }
                    Text {
                        width: parent.width
                        text: dialogo ? dialogo.identificador : ""
                        textFormat: Text.PlainText
                        color: Tema.gris
                        font.family: Tema.cuerpo
                        font.pixelSize: 13
                    }
                    Text {
                        objectName: "entrante-peticion"
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: dialogo ? dialogo.peticion : ""
                        color: Tema.texto
                        font.family: Tema.cuerpo
                        font.pixelSize: 14
                    }
                }
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: dialogo ? dialogo.advertencia : ""
                color: "#92400E"
                font.family: Tema.cuerpo
                font.pixelSize: 13
            }
            Text {
                objectName: "entrante-plazo"
                width: parent.width
                text: dialogo ? dialogo.plazo : ""
                color: Tema.gris
                font.family: Tema.cuerpo
                font.pixelSize: 13
            }
            BotonEntrante {
                objectName: dialogo && dialogo.archivos ? "entrante-control" : "entrante-solo-ver"
                width: parent.width
                primario: true
                icono: dialogo && dialogo.archivos ? "file_upload" : "visibility"
                text: dialogo && dialogo.archivos ? "Aceptar archivos" : "Sólo ver"
                enabled: !!dialogo && !dialogo.respondido
                onClicked: dialogo.responder(dialogo.archivos ? 1 : 0)
            }
            Text {
                visible: !!dialogo && !dialogo.archivos
                width: parent.width
                wrapMode: Text.Wrap
                text: "Verá tu pantalla, pero no podrá usar el teclado ni el ratón, ni el portapapeles, ni enviar archivos."
                color: Tema.gris
                font.family: Tema.cuerpo
                font.pixelSize: 12
            }
            BotonEntrante {
                // In the files form the key is the accept button's.
                objectName: dialogo && dialogo.archivos ? "" : "entrante-control"
                visible: !!dialogo && !dialogo.archivos
                width: parent.width
                icono: "mouse"
                text: "Control total"
                enabled: !!dialogo && dialogo.controlHabilitado
                onClicked: dialogo.responder(1)
            }
            Text {
                objectName: "entrante-control-nota"
                visible: !!dialogo && !dialogo.archivos
                width: parent.width
                wrapMode: Text.Wrap
                text: dialogo ? dialogo.notaDeControl : ""
                color: Tema.gris
                font.family: Tema.cuerpo
                font.pixelSize: 12
            }
            Button {
                id: rechazar
                objectName: "entrante-rechazar"
                width: parent.width
                height: 42
                enabled: !!dialogo && !dialogo.respondido
                text: "Rechazar"
                onClicked: dialogo.responder(2)
                contentItem: Text {
                    text: rechazar.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: rechazar.enabled ? Tema.error : Tema.apagado
                    font.family: Tema.cuerpo
                    font.weight: Font.DemiBold
                    font.pixelSize: 14
                }
                background: Item {}
            }
        }
    }
}
