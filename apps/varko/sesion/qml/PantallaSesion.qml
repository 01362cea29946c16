import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VarkoSesion

// One session tab's content: the header, the remote picture or the state of
// the session, and the access-password prompt.
Rectangle {
    id: raiz
    property var pantalla
    // The window's width decides whether the header's buttons show labels.
    property real anchoVentana: Window.window ? Window.window.width : width
    // The remote picture, given by the owner (a video item), and its size.
    property Component imagen: null
    // The picture's size: the texture's unless the owner gives one.
    property size tamanoImagen: pantalla ? Qt.size(pantalla.tamanoImagen.width, pantalla.tamanoImagen.height) : Qt.size(0, 0)
    property bool puedeGuardar: false
    signal guardar()
    color: "#000000"

    // The video area asks for the keyboard focus (when the tab comes into view).
    function enfocar() { if (area.visible) area.forceActiveFocus() }

    readonly property string _fallo: pantalla ? pantalla.fallo : ""
    readonly property string _motivo: pantalla ? pantalla.motivo : ""
    readonly property bool _activa: pantalla ? pantalla.activa : false
    readonly property bool _control: _activa && !(pantalla && pantalla.soloVer)
    readonly property string _nombre: pantalla && pantalla.pestana ? pantalla.pestana.nombre : ""

    // ---- header
    Rectangle {
        id: cabecera
        objectName: "sesion-cabecera"
        width: parent.width
        // One line when both parts fit, else the right part below the left one.
        readonly property bool enUnaLinea: izquierda.implicitWidth + 24 + derecha.implicitWidth <= flujo.width
        height: (enUnaLinea ? Math.max(izquierda.height, derecha.height) : izquierda.height + 10 + derecha.height) + 20
        color: "#FFFFFF"
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: "#E2E5E9" }

        Item {
            id: flujo
            x: 16; y: 10
            width: parent.width - 32
            height: parent.height - 20
            Row {
                id: izquierda
                spacing: 12
                width: Math.min(implicitWidth, flujo.width)
                anchors.verticalCenter: cabecera.enUnaLinea ? parent.verticalCenter : undefined
                Rectangle {
                    width: 40; height: 40; radius: 10
                    color: "#F1F3F5"
                    Icono { anchors.centerIn: parent; nombre: "computer"; tamano: 22; color: raiz._activa ? "#D63D00" : "#868E96" }
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    width: Math.min(implicitWidth, flujo.width - 52)
                    Row {
                        spacing: 8
                        Text {
                            text: raiz._nombre
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.family: "Plus Jakarta Sans"; font.pixelSize: 16; font.weight: Font.Bold
                            color: "#1A1D20"
                        }
                        Rectangle {
                            objectName: "sesion-chip"
                            visible: raiz._activa
                            radius: 9; height: 18; width: chip.implicitWidth + 14
                            anchors.verticalCenter: parent.verticalCenter
                            color: raiz._control ? "#ECFDF3" : "#F1F3F5"
                            Text {
                                id: chip
                                anchors.centerIn: parent
                                text: raiz._control ? "● EN VIVO" : "● SÓLO VER"
                                font.family: "Inter"; font.pixelSize: 10; font.weight: Font.Bold
                                color: raiz._control ? "#059669" : "#495057"
                            }
                            HoverHandler { id: chipRaton }
                            ToolTip.visible: chipRaton.hovered
                            ToolTip.text: raiz._control ? "Sesión activa con control" : "Ves la pantalla; no puedes usar teclado ni ratón"
                        }
                    }
                    Row {
                        id: linea
                        width: Math.min(implicitWidth, flujo.width - 52)
                        Text {
                            id: idMono
                            text: "ID "
                            font.family: "Inter"; font.pixelSize: 12
                            color: "#495057"
                        }
                        Text {
                            text: pantalla ? pantalla.idEspaciado : ""
                            font.family: "JetBrains Mono"; font.pixelSize: 12
                            color: "#495057"
                        }
                        Text {
                            objectName: "sesion-estado"
                            width: Math.max(0, Math.min(implicitWidth, flujo.width - 52 - x))
                            maximumLineCount: 1
                            elide: Text.ElideRight
                            textFormat: Text.PlainText
                            font.family: "Inter"; font.pixelSize: 12
                            color: "#495057"
                            text: pantalla ? "  ·  " + pantalla.estado + (pantalla.aviso.length > 0 ? " · " + pantalla.aviso : "") : ""
                        }
                    }
                }
            }
            Row {
                id: derecha
                spacing: 6
                x: cabecera.enUnaLinea ? flujo.width - width : 0
                y: cabecera.enUnaLinea ? (flujo.height - height) / 2 : izquierda.height + 10
                SelectorMonitor { pantalla: raiz.pantalla }
                BotonSesion {
                    objectName: "sesion-sas"
                    icono: "keyboard"; etiqueta: "Ctrl+Alt+Supr"
                    consejo: raiz._control && !(pantalla && pantalla.admiteSas)
                             ? "Este equipo no admite Ctrl+Alt+Supr a distancia. En Windows hace falta el servicio de varko, que aún no existe."
                             : "Enviar Ctrl+Alt+Supr"
                    enabled: raiz._control && pantalla && pantalla.admiteSas
                    onClicked: pantalla.enviarSas()
                }
                BotonSesion {
                    objectName: "sesion-pegar"
                    icono: "content_paste"; etiqueta: "Pegar"
                    consejo: "Pegar en el equipo lo que copiaste aquí"
                    enabled: raiz._control
                    onClicked: pantalla.pegarEnElEquipo()
                }
                BotonSesion {
                    objectName: "sesion-archivo"
                    icono: "upload_file"; etiqueta: "Archivo"
                    consejo: "Enviar archivo"
                    enabled: raiz._control && !(pantalla && pantalla.enviando)
                    onClicked: pantalla.elegirArchivo()
                }
                BotonSesion {
                    objectName: "sesion-guardar"
                    visible: raiz.puedeGuardar
                    icono: "bookmark_add"; etiqueta: "Guardar"
                    consejo: "Guardar en la libreta"
                    onClicked: raiz.guardar()
                }
                Button {
                    id: cerrarSesion
                    objectName: "sesion-cerrar"
                    height: 34
                    ToolTip.visible: hovered
                    ToolTip.text: "Desconectar"
                    onClicked: if (pantalla) pantalla.terminar()
                    contentItem: Row {
                        spacing: 6
                        Icono { nombre: "call_end"; tamano: 16; color: "#FFFFFF"; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            text: "Cerrar sesión"
                            font.family: "Inter"; font.pixelSize: 13; font.weight: Font.DemiBold
                            color: "#FFFFFF"
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    background: Rectangle { radius: 8; color: cerrarSesion.down ? "#B91C1C" : "#DC2626" }
                }
            }
        }
    }

    // ---- footer, while active
    Rectangle {
        id: pie
        objectName: "sesion-pie"
        visible: raiz._activa
        anchors.bottom: parent.bottom
        width: parent.width
        height: visible ? filaPie.implicitHeight + 16 : 0
        color: "#FFFFFF"
        Rectangle { width: parent.width; height: 1; color: "#E2E5E9" }
        Flow {
            id: filaPie
            x: 16; y: 8
            width: parent.width - 32
            spacing: 10
            readonly property string ruta: pantalla ? pantalla.ruta : ""
            Medida {
                objectName: "sesion-ruta"
                visible: filaPie.ruta.length > 0
                texto: filaPie.ruta === "relay" ? "Por relay" : "Directa"
                consejo: filaPie.ruta === "relay" ? "La conexión pasa por un relay, que sólo ve datos cifrados"
                                                   : "Conexión directa entre los dos equipos"
                fondo: "#EFF6FF"; tinta: "#1D4ED8"
            }
            Row {
                spacing: 4
                height: 22
                Icono { nombre: "lock"; tamano: 14; color: "#059669"; anchors.verticalCenter: parent.verticalCenter }
                Text { text: "TLS 1.3 sobre QUIC"; font.family: "JetBrains Mono"; font.pixelSize: 12; color: "#495057"; anchors.verticalCenter: parent.verticalCenter }
            }
            Row {
                visible: pantalla && pantalla.rttMs > 0
                spacing: 6
                Etiqueta { texto: "Ida y vuelta de red" }
                Medida {
                    objectName: "sesion-rtt"
                    readonly property int ms: pantalla ? pantalla.rttMs : 0
                    texto: ms + " ms"
                    consejo: "Ida y vuelta de red hasta el otro equipo. No incluye captura, codificación ni pantalla."
                    fondo: ms < 25 ? "#ECFDF5" : ms <= 80 ? "#FFFBEB" : "#FEF2F2"
                    tinta: ms < 25 ? "#047857" : ms <= 80 ? "#B45309" : "#B91C1C"
                }
            }
            Row {
                spacing: 6
                Etiqueta { texto: "Imagen" }
                Medida {
                    objectName: "sesion-fps"
                    readonly property int dec: pantalla ? pantalla.decodificadosPorSegundo : 0
                    readonly property int rec: pantalla ? pantalla.recibidosPorSegundo : 0
                    texto: dec + " fps"
                    consejo: dec === rec ? "Fotogramas por segundo que se están pintando"
                                         : "Fotogramas por segundo que se están pintando (" + rec + " recibidos por la red)"
                    fondo: "#F1F3F5"; tinta: "#495057"
                }
                Medida {
                    objectName: "sesion-tamano"
                    visible: pantalla && pantalla.anchoHost > 0 && pantalla.altoHost > 0
                    texto: pantalla ? pantalla.anchoHost + "×" + pantalla.altoHost : ""
                    consejo: "Tamaño de la imagen que envía el equipo remoto"
                    fondo: "#F1F3F5"; tinta: "#495057"
                }
            }
        }
    }

    // ---- body
    Item {
        id: cuerpo
        objectName: "sesion-cuerpo"
        anchors.top: cabecera.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: pie.top

        readonly property bool conImagen: raiz._fallo.length === 0 && raiz._motivo.length === 0
                                          && raiz.imagen !== null && raiz.tamanoImagen.width > 0 && raiz.tamanoImagen.height > 0

        Item {
            id: caja
            objectName: "sesion-imagen"
            visible: cuerpo.conImagen
            readonly property real escala: cuerpo.conImagen ? Math.min(cuerpo.width / raiz.tamanoImagen.width,
                                                                        cuerpo.height / raiz.tamanoImagen.height) : 1
            width: raiz.tamanoImagen.width * escala
            height: raiz.tamanoImagen.height * escala
            anchors.centerIn: parent
            Loader {
                anchors.fill: parent
                sourceComponent: cuerpo.conImagen ? raiz.imagen : null
                // A video item shows the screen's texture.
                onLoaded: if (item && item.hasOwnProperty("textura")) item.textura = Qt.binding(() => raiz.pantalla ? raiz.pantalla.textura : 0)
            }
            AreaDeEntrada {
                id: area
                objectName: "sesion-entrada"
                anchors.fill: parent
                pantalla: raiz.pantalla
            }
        }

        TarjetaDeEnvio {
            objectName: "envio-tarjeta"
            pantalla: raiz.pantalla
            z: 2
            anchors.top: parent.top
            anchors.topMargin: 16
            anchors.horizontalCenter: parent.horizontalCenter
        }

        Column {
            id: centro
            visible: !cuerpo.conImagen
            anchors.centerIn: parent
            width: Math.min(420, parent.width - 64)
            spacing: 14
            readonly property int vista: raiz._fallo.length > 0 ? 2 : (raiz._motivo.length > 0 ? 3 : 1)

            BusyIndicator {
                visible: centro.vista === 1
                running: visible && raiz.visible
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Icono {
                visible: centro.vista !== 1
                anchors.horizontalCenter: parent.horizontalCenter
                nombre: centro.vista === 2 ? "error_outline" : "link_off"
                tamano: 40
                color: centro.vista === 2 ? "#F87171" : "#CBD2D9"
            }
            Text {
                objectName: centro.vista === 1 ? "sesion-espera" : "sala-motivo"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                font.family: "Inter"; font.pixelSize: 15; font.weight: Font.Medium
                color: "#FFFFFF"
                text: centro.vista === 2 ? raiz._fallo
                    : centro.vista === 3 ? "Sesión cerrada: " + raiz._motivo
                    : raiz._activa ? "Esperando vídeo…" : (pantalla ? pantalla.estado : "")
            }
            Text {
                objectName: "sesion-sin-video"
                visible: centro.vista === 1 && pantalla && pantalla.sinVideo.length > 0
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                font.family: "Inter"; font.pixelSize: 13
                color: "#CBD2D9"
                text: pantalla ? pantalla.sinVideo : ""
            }
            Row {
                visible: centro.vista !== 1
                spacing: 10
                anchors.horizontalCenter: parent.horizontalCenter
                Button {
                    id: cerrarPestana
                    objectName: "sala-cerrar"
                    text: "Cerrar pestaña"
                    font.family: "Inter"; font.pixelSize: 13; font.weight: Font.DemiBold
                    onClicked: pantalla.terminar()
                    contentItem: Text { text: cerrarPestana.text; font: cerrarPestana.font; color: "#FFFFFF"; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                    background: Rectangle { implicitWidth: 130; implicitHeight: 36; radius: 8; color: "transparent"; border.color: "#868E96" }
                }
                Button {
                    id: reconectar
                    objectName: "sala-reconectar"
                    text: centro.vista === 2 ? "Reintentar" : "Reconectar"
                    font.family: "Inter"; font.pixelSize: 13; font.weight: Font.DemiBold
                    onClicked: pantalla.reconectar()
                    contentItem: Text { text: reconectar.text; font: reconectar.font; color: "#FFFFFF"; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                    background: Rectangle { implicitWidth: 120; implicitHeight: 36; radius: 8; color: "#FA541C" }
                }
            }
        }
    }

    // ---- access password
    DialogoContrasenaDeAcceso {
        id: prompt
        parent: Overlay.overlay
        nombre: raiz._nombre
        mensaje: pantalla ? pantalla.mensajeDeContrasena : ""
        imposible: pantalla ? pantalla.contrasenaImposible : false
        onRespondida: (p) => raiz.pantalla.responderContrasena(p)
        onCancelada: raiz.pantalla.cancelarContrasena()
    }
    Connections {
        target: raiz.pantalla
        function onCambio() {
            if (raiz.pantalla.preguntaAbierta && !prompt.opened && !prompt.visible) prompt.open()
        }
    }
    Component.onCompleted: if (pantalla && pantalla.preguntaAbierta) prompt.open()

    component Etiqueta: Text {
        property string texto
        text: texto
        height: 22
        verticalAlignment: Text.AlignVCenter
        font.family: "Inter"; font.pixelSize: 12
        color: "#667085"
    }
    // A measure: a pill in the colours of its tone.
    component Medida: Rectangle {
        id: m
        property string texto
        property string consejo
        property color fondo
        property color tinta
        height: 22
        width: t.implicitWidth + 16
        radius: 11
        color: fondo
        border.color: Qt.rgba(tinta.r, tinta.g, tinta.b, 0.2)
        Text {
            id: t
            anchors.centerIn: parent
            text: m.texto
            font.family: "JetBrains Mono"; font.pixelSize: 12
            color: m.tinta
        }
        HoverHandler { id: sobre }
        ToolTip.visible: sobre.hovered
        ToolTip.text: consejo
    }

    // The header's action buttons: icon and label on wide windows, the icon alone below 1180 px.
    component BotonSesion: Button {
        id: b
        property string icono
        property string etiqueta
        property string consejo
        readonly property bool conEtiqueta: raiz.anchoVentana >= 1180
        height: 34
        ToolTip.visible: hovered
        ToolTip.text: consejo
        contentItem: Row {
            spacing: 6
            Icono { nombre: b.icono; tamano: 18; color: b.enabled ? "#1A1D20" : "#ADB5BD"; anchors.verticalCenter: parent.verticalCenter }
            Text {
                visible: b.conEtiqueta
                text: b.etiqueta
                font.family: "Inter"; font.pixelSize: 13; font.weight: Font.Medium
                color: b.enabled ? "#1A1D20" : "#ADB5BD"
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        background: Rectangle { radius: 8; color: b.hovered && b.enabled ? "#F1F3F5" : "transparent"; border.color: "#E2E5E9" }
    }
}
