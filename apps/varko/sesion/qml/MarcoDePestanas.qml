import QtQuick
import QtQuick.Controls
import VarkoSesion

// The tab bar above a stack of layers: the home content, then one session
// screen per tab. Hidden layers keep running but cannot take the focus.
Item {
    id: marco
    property var modelo
    property var fabrica
    property bool compacto: false
    property Component inicio: null
    // The remote picture each session screen shows (a video item).
    property Component imagen: null
    // Whether nothing (a dialog, another page) stands over the tabs.
    property bool arriba: true
    // Whether a tab's device may be saved in the address book (a function
    // of its display ID), and the request to save it.
    property var sePuedeGuardar: null
    signal conectar(var displayId)
    signal guardarEnLibreta(var displayId)

    // Closes a tab on the user's behalf, asking first while a file send runs.
    function cerrarPestana(p) {
        if (!p || p.retirada)
            return
        if (p.envioEnCurso) {
            confirmar.pestana = p
            confirmar.open()
            return
        }
        modelo.cerrar(p)
    }

    FiltroDeAtajos {
        ventana: marco.Window.window
        pestanas: marco.modelo
        arriba: marco.arriba && !confirmar.visible
        onCerrarPestana: (p) => marco.cerrarPestana(p)
    }

    BarraDePestanas {
        id: barra
        width: parent.width
        modelo: marco.modelo
        compacto: marco.compacto
        onCerrar: (p) => marco.cerrarPestana(p)
        onConectar: (id) => marco.conectar(id)
    }

    Item {
        id: capas
        anchors.top: barra.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        Loader {
            objectName: "capa-inicio"
            anchors.fill: parent
            sourceComponent: marco.inicio
            visible: marco.modelo ? marco.modelo.actual === null : true
            enabled: visible
        }
        Repeater {
            model: marco.modelo
            delegate: Item {
                id: capa
                required property var pestana
                required property int idPestana
                objectName: "capa-" + idPestana
                anchors.fill: parent
                readonly property bool enVista: marco.modelo.actual === pestana
                visible: enVista
                enabled: enVista
                readonly property var pantalla: marco.fabrica ? marco.fabrica.crear(marco.modelo, pestana) : null
                onEnVistaChanged: {
                    if (pantalla) pantalla.enVista = enVista
                    if (enVista) Qt.callLater(() => { if (capa.enVista) screen.enfocar() })
                }
                Component.onCompleted: if (pantalla) pantalla.enVista = enVista
                Component.onDestruction: if (marco.fabrica) marco.fabrica.soltar(pantalla)
                PantallaSesion {
                    id: screen
                    anchors.fill: parent
                    pantalla: capa.pantalla
                    imagen: marco.imagen
                    puedeGuardar: !!marco.sePuedeGuardar && marco.sePuedeGuardar(capa.pestana.displayId)
                    onGuardar: marco.guardarEnLibreta(capa.pestana.displayId)
                }
                Connections {
                    target: capa.pantalla
                    function onPideCierre(p) { marco.cerrarPestana(p) }
                    function onDicho(texto) { aviso.mostrar(texto) }
                }
            }
        }
    }

    // The snack bar of the session screens' messages.
    Aviso {
        id: aviso
        z: 10
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 56
        anchors.horizontalCenter: parent.horizontalCenter
    }

    Dialog {
        id: confirmar
        objectName: "confirmar-cierre-dialogo"
        property var pestana: null
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(420, marco.width - 32)
        title: "Hay un envío de archivo en curso"
        contentItem: Text {
            text: "Si cierras la conexión con " + (confirmar.pestana ? confirmar.pestana.nombre : "") + ", el envío se cancela."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: "Inter"; font.pixelSize: 13
            color: "#495057"
        }
        footer: DialogButtonBox {
            Button {
                text: "Seguir conectado"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "confirmar-cierre"
                text: "Cerrar conexión"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: { if (pestana) marco.modelo.cerrar(pestana); pestana = null }
        onRejected: pestana = null
    }
}
