import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Varko 1.0
import VarkoApp

Window {
    id: ventana
    objectName: "ventana"
    title: "varko"
    color: "#FFFFFF"
    minimumWidth: 1040
    minimumHeight: 700

    // The app object: which screen shows and its state.
    property var app: null
    // The texture the video item shows (0: none).
    property alias textura: video.textura

    Loader {
        id: pantalla
        objectName: "pantalla"
        anchors.fill: parent
        sourceComponent: !ventana.app || ventana.app.pantalla === "arranque" ? arranque
                         : ventana.app.pantalla === "acceso" ? acceso : equipos
    }
    Component { id: arranque; Arranque {} }
    Component { id: acceso; LoginScreen { acceso: ventana.app.acceso } }
    Component {
        id: equipos
        EquiposScreen {
            estado: ventana.app.equipos
            local: ventana.app.local
            franja: ventana.app.franja
            fabrica: ventana.app.fabrica
            imagen: Component { VideoItem {} }
            arriba: !accesoSinAprobacion.visible && !(ventana.app.entrante && ventana.app.entrante.abierto) && !elegirArchivo.visible
            onSalir: ventana.app.cerrarSesion()
            onAbrirAcceso: { ventana.app.accesoSinAprobacion.abrir(); accesoSinAprobacion.visible = true }
        }
    }

    DialogoAccesoSinAprobacion {
        id: accesoSinAprobacion
        objectName: "acceso-dialogo"
        anchors.fill: parent
        visible: false
        dialogo: ventana.app && ventana.app.pantalla === "equipos" ? ventana.app.accesoSinAprobacion : null
        onCerrar: visible = false
    }

    DialogoSesionEntrante {
        objectName: "entrante"
        anchors.fill: parent
        dialogo: ventana.app && ventana.app.pantalla === "equipos" ? ventana.app.entrante : null
    }

    // The file picker of the session screens.
    FileDialog {
        id: elegirArchivo
        objectName: "elegir-archivo"
        title: "Elige un archivo para enviar"
        fileMode: FileDialog.OpenFile
        onAccepted: ventana.app.selector.elegido(selectedFile)
        onRejected: ventana.app.selector.cancelado()
    }
    Connections {
        target: ventana.app ? ventana.app.selector : null
        function onPedir() { elegirArchivo.open() }
    }

    VideoItem {
        id: video
        objectName: "video"
        visible: textura !== 0
        anchors.fill: parent
    }
}
