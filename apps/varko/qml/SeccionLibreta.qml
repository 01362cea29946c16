import QtQuick
import QtQuick.Controls

// The address book: its heading with the count and "Añadir equipo", then the
// entries as cards in 1, 2 or 3 columns by the width.
Column {
    id: seccion
    property var contactos: []
    signal anadir()
    signal iniciar(var displayId, string nombre)
    signal renombrar(var displayId, string nombre)
    signal quitar(var displayId, string nombre)
    spacing: 16
    readonly property int columnas: width >= 900 ? 3 : width >= 560 ? 2 : 1

    Item {
        width: parent.width
        height: 34
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Libreta de direcciones"
                color: Tema.texto
                font.family: Tema.titulos
                font.weight: Font.Bold
                font.pixelSize: 20
            }
            Rectangle {
                objectName: "libreta-cuenta"
                anchors.verticalCenter: parent.verticalCenter
                width: cuenta.implicitWidth + 16
                height: 22
                radius: 11
                color: Tema.panel
                Text {
                    id: cuenta
                    anchors.centerIn: parent
                    text: seccion.contactos.length
                    color: Tema.gris
                    font.family: Tema.mono
                    font.weight: Font.Medium
                    font.pixelSize: 12
                }
            }
        }
        BotonSecundario {
            objectName: "libreta-anadir"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            alto: 34
            icono: "add"
            tintaIcono: Tema.texto
            text: "Añadir equipo"
            onClicked: seccion.anadir()
        }
    }

    Rectangle {
        objectName: "libreta-vacia"
        visible: seccion.contactos.length === 0
        width: parent.width
        height: visible ? vacia.implicitHeight + 40 : 0
        radius: 8
        color: "white"
        border.color: Tema.borde
        Text {
            id: vacia
            x: 20; y: 20
            width: parent.width - 40
            wrapMode: Text.Wrap
            text: "Aquí guardas los equipos de otras personas a los que te conectas por su ID, con el nombre que quieras. Añade uno, o guárdalo desde la sesión cuando estés conectado."
            color: Tema.gris
            font.family: Tema.cuerpo
            font.pixelSize: 13
        }
    }

    Flow {
        id: rejilla
        objectName: "libreta-rejilla"
        visible: seccion.contactos.length > 0
        width: parent.width
        spacing: 16
        readonly property real anchoTarjeta: (width - (seccion.columnas - 1) * 16) / seccion.columnas
        Repeater {
            model: seccion.contactos
            delegate: TarjetaContacto {
                width: rejilla.anchoTarjeta
                contacto: modelData
                onIniciar: seccion.iniciar(modelData.displayId, modelData.nombre)
                onRenombrar: seccion.renombrar(modelData.displayId, modelData.nombre)
                onQuitar: seccion.quitar(modelData.displayId, modelData.nombre)
            }
        }
    }
}
