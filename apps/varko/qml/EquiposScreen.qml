import QtQuick
import QtQuick.Controls
import VarkoSesion

// The main window: the side rail and the sections from 880 px; the narrow
// header and the device list below that.
Rectangle {
    id: raiz
    property var estado
    property var local: null
    // The sessions connected to this computer, above everything.
    property var franja: null
    property string seccion: "conexion"
    // What the tab frame needs of the window: the builder of the session
    // screens, the remote picture and whether nothing stands over the tabs.
    property var fabrica: null
    property Component imagen: null
    property bool arriba: true
    signal abrirAcceso()
    signal salir()
    readonly property bool ancho: width >= 880
    readonly property bool muyAncho: width >= 1180
    // The devices section shows the address book instead of the table.
    readonly property bool conLibreta: ancho && !!estado && estado.verLibreta && estado.hayLibreta
    // The selected device's detail beside the table.
    readonly property bool conDetalle: muyAncho && seccion === "dispositivos" && !conLibreta && !!estado && estado.detalle.devId !== undefined
    color: Tema.fondo

    // A view of the device list, in the devices section.
    function irAVista(vista) {
        raiz.seccion = "dispositivos"
        if (raiz.estado) {
            raiz.estado.verLibreta = false
            raiz.estado.ponerVistaTexto(vista)
        }
    }
    function avisar(texto) { avisos.mostrar(texto) }
    Connections {
        target: raiz.estado
        function onAviso(texto) { raiz.avisar(texto) }
    }

    // A section of the home tab: picking one goes home.
    function irA(seccion) {
        if (raiz.estado) raiz.estado.pestanas.enfocar(null)
        raiz.seccion = seccion
        if (seccion === "conexion" && raiz.estado) raiz.estado.irAConexion()
    }

    readonly property var vistas: [
        { clave: "todos", ancha: "Equipos de mi organización", estrecha: "Mi organización", icono: "devices" },
        { clave: "favoritos", ancha: "Favoritos", estrecha: "Favoritos", icono: "star_outline" },
        { clave: "recientes", ancha: "Conexiones recientes", estrecha: "Recientes", icono: "history" },
        { clave: "enLinea", ancha: "En línea ahora", estrecha: "En línea", icono: "wifi_tethering" }
    ]

    FranjaDeConectados {
        id: conectados
        objectName: "franja-conectados"
        width: raiz.width
        modelo: raiz.franja
        z: 1
    }

    // The side rail.
    Rectangle {
        id: riel
        objectName: "riel"
        visible: raiz.ancho
        y: conectados.height
        width: 232
        height: raiz.height - y
        color: Tema.panel
        Rectangle { anchors.right: parent.right; width: 1; height: parent.height; color: Tema.borde }
        Column {
            x: 16
            y: 20
            width: parent.width - 32
            spacing: 6
            Marca { alto: 28 }
            Item { width: 1; height: 4 }
            EstadoEnLinea { modelo: raiz.local }
            Item { width: 1; height: 8 }
            ItemLateral {
                objectName: "riel-conexion"
                width: parent.width
                etiqueta: "Conexión"
                icono: "sensors"
                elegido: raiz.seccion === "conexion" && !!estado && estado.pestanas.actual === null
                onPulsado: raiz.irA("conexion")
            }
            ItemLateral {
                objectName: "riel-dispositivos"
                width: parent.width
                etiqueta: "Dispositivos"
                icono: "devices"
                elegido: raiz.seccion === "dispositivos" && !!estado && estado.pestanas.actual === null
                onPulsado: raiz.irA("dispositivos")
            }
            ItemLateral {
                objectName: "riel-seguridad"
                width: parent.width
                etiqueta: "Seguridad y accesos"
                icono: "shield"
                elegido: raiz.seccion === "seguridad" && !!estado && estado.pestanas.actual === null
                onPulsado: raiz.irA("seguridad")
            }
        }
        Rectangle {
            id: cuenta
            x: 16
            width: parent.width - 32
            height: 48
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 16
            radius: 8
            color: "white"
            border.color: Tema.borde
            Rectangle {
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                width: 28; height: 28; radius: 6
                color: Tema.panel
                Text {
                    anchors.centerIn: parent
                    text: !!estado && estado.email !== "" ? estado.email.charAt(0).toUpperCase() : "?"
                    textFormat: Text.PlainText
                    color: Tema.texto
                    font.family: Tema.cuerpo
                    font.weight: Font.DemiBold
                    font.pixelSize: 13
                }
            }
            Text {
                x: 46
                width: parent.width - 46 - 40
                anchors.verticalCenter: parent.verticalCenter
                text: estado ? estado.email : ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Tema.texto
                font.family: Tema.cuerpo
                font.pixelSize: 13
            }
            ToolButton {
                objectName: "riel-cerrar-sesion"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 36; height: 36
                ToolTip.visible: hovered
                ToolTip.text: "Cerrar sesión"
                contentItem: Icono { nombre: "logout"; color: Tema.gris }
                background: Item {}
                onClicked: raiz.salir()
            }
        }
    }

    // The narrow header.
    Rectangle {
        id: cabecera
        objectName: "cabecera-estrecha"
        visible: !raiz.ancho
        y: conectados.height
        width: raiz.width
        height: 96
        color: "white"
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Tema.borde }
        Marca { x: 16; y: 12; alto: 22 }
        ToolButton {
            objectName: "cabecera-cerrar-sesion"
            anchors.right: parent.right
            anchors.rightMargin: 8
            y: 6
            width: 36; height: 36
            ToolTip.visible: hovered
            ToolTip.text: "Cerrar sesión"
            contentItem: Icono { nombre: "logout"; color: Tema.gris }
            background: Item {}
            onClicked: raiz.salir()
        }
        Flickable {
            y: 48
            width: parent.width
            height: 47
            contentWidth: tiras.width + 32
            flickableDirection: Flickable.HorizontalFlick
            clip: true
            Row {
                id: tiras
                x: 16
                height: parent.height
                spacing: 20
                Repeater {
                    model: raiz.vistas
                    delegate: Item {
                        objectName: "vista-estrecha-" + modelData.clave
                        width: rotulo.implicitWidth
                        height: tiras.height
                        readonly property bool elegida: !!estado && estado.vista === modelData.clave
                        Text {
                            id: rotulo
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.estrecha
                            color: parent.elegida ? Tema.texto : Tema.gris
                            font.family: Tema.cuerpo
                            font.weight: Font.DemiBold
                            font.pixelSize: 13
                        }
                        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 2; color: Tema.secundario; visible: parent.elegida }
                        MouseArea { anchors.fill: parent; onClicked: estado.ponerVistaTexto(modelData.clave) }
                    }
                }
            }
        }
    }

    // The tab frame: the home content, then one layer per session tab.
    MarcoDePestanas {
        id: marco
        objectName: "marco"
        x: raiz.ancho ? riel.width : 0
        y: conectados.height + (raiz.ancho ? 0 : cabecera.height)
        width: raiz.width - x
        height: raiz.height - y
        modelo: raiz.estado ? raiz.estado.pestanas : null
        fabrica: raiz.fabrica
        imagen: raiz.imagen
        compacto: !raiz.ancho
        arriba: raiz.arriba
        onConectar: (id) => raiz.estado.conectarRapido(id)
        // Reads the address book and the devices, so that it follows both.
        sePuedeGuardar: (id) => !!raiz.estado && raiz.estado.libreta.length >= 0 && raiz.estado.equipos.length >= 0
                                && raiz.estado.sePuedeGuardar(id)
        onGuardarEnLibreta: (id) => raiz.estado.guardarEnLibreta(id, "")
        inicio: cuerpoDeInicio
    }

    // The home content.
    Component {
        id: cuerpoDeInicio
    Item {
        id: cuerpo
        objectName: "cuerpo"

        // Only the section on show is built.
        Loader {
            objectName: "seccion-conexion"
            visible: raiz.ancho && raiz.seccion === "conexion"
            active: visible
            anchors.fill: parent
            sourceComponent: PaginaConexion {
                estado: raiz.estado
                local: raiz.local
                onAbrirAcceso: raiz.abrirAcceso()
                onIrASeguridad: raiz.irA("seguridad")
                onVerTodos: raiz.irAVista("todos")
            }
        }

        Loader {
            objectName: "seccion-seguridad"
            visible: raiz.ancho && raiz.seccion === "seguridad"
            active: visible
            anchors.fill: parent
            sourceComponent: PaginaSeguridad {
                modelo: raiz.local
                onAbrirAcceso: raiz.abrirAcceso()
            }
        }

        Item {
            id: areaEquipos
            objectName: "area-equipos"
            visible: !raiz.ancho || raiz.seccion === "dispositivos"
            anchors.fill: parent
            anchors.margins: raiz.ancho ? 28 : 16
            anchors.rightMargin: raiz.conDetalle ? 336 + 28 : (raiz.ancho ? 28 : 16)

            BloqueEsteEquipo {
                id: bloqueCompacto
                objectName: "bloque-compacto"
                visible: !raiz.ancho && !!raiz.local
                width: parent.width
                height: visible ? implicitHeight : 0
                grande: false
                modelo: raiz.local
                onAbrirAcceso: raiz.abrirAcceso()
            }

            Column {
                id: encabezado
                visible: raiz.ancho
                width: parent.width
                spacing: 10
                Row {
                    spacing: 8
                    Text {
                        text: raiz.conLibreta ? "GUARDADOS POR SU ID · DE OTRAS PERSONAS" : "EQUIPOS DE TU ORGANIZACIÓN"
                        color: Tema.acento2
                        font.family: Tema.mono
                        font.weight: Font.DemiBold
                        font.pixelSize: 12
                        font.letterSpacing: 1.2
                    }
                    Rectangle {
                        visible: enLineaCabecera.visible
                        anchors.verticalCenter: parent.verticalCenter
                        width: 4; height: 4; radius: 2
                        color: Tema.bordeCampo
                    }
                    Text {
                        id: enLineaCabecera
                        objectName: "equipos-en-linea"
                        visible: !raiz.conLibreta && text !== ""
                        text: !!estado && estado.hayResumen ? estado.resumen.cabecera : ""
                        color: Tema.gris
                        font.family: Tema.mono
                        font.pixelSize: 12
                        font.letterSpacing: 0.4
                    }
                }
                Row {
                    spacing: 12
                    Text {
                        text: "Dispositivos"
                        color: Tema.texto
                        font.family: Tema.titulos
                        font.weight: Font.ExtraBold
                        font.pixelSize: 28
                    }
                    Text {
                        anchors.baseline: parent.children[0].baseline
                        visible: !!estado && !raiz.conLibreta && !estado.cargando && estado.error === ""
                        text: estado ? (estado.total === 1 ? "1 equipo en tu organización" : estado.total + " equipos en tu organización") : ""
                        color: Tema.gris
                        font.family: Tema.cuerpo
                        font.pixelSize: 14
                    }
                }
                Indicadores {
                    visible: !!estado && estado.hayResumen
                    width: parent.width
                    resumen: estado ? estado.resumen : ({})
                }
                Rectangle {
                    width: parent.width
                    height: 46
                    radius: 8
                    color: "white"
                    border.color: Tema.borde
                    Flickable {
                        anchors.fill: parent
                        anchors.margins: 6
                        contentWidth: filtros.width
                        flickableDirection: Flickable.HorizontalFlick
                        clip: true
                        Row {
                            id: filtros
                            spacing: 4
                            Repeater {
                                model: raiz.vistas
                                delegate: Rectangle {
                                    objectName: "vista-" + modelData.clave
                                    readonly property bool elegida: !!estado && !estado.verLibreta && estado.vista === modelData.clave
                                    ToolTip.visible: modelData.clave === "todos" && zonaChip.containsMouse
                                    ToolTip.text: "Los equipos que pertenecen a tu organización. Los de otras personas están en «Libreta»."
                                    width: filaChip.implicitWidth + 24
                                    height: 34
                                    radius: 17
                                    color: elegida ? Tema.primario : "transparent"
                                    Row {
                                        id: filaChip
                                        anchors.centerIn: parent
                                        spacing: 6
                                        Icono { nombre: modelData.icono; tamano: 16; color: parent.parent.elegida ? "white" : Tema.gris }
                                        Text {
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: modelData.ancha
                                            color: parent.parent.elegida ? "white" : Tema.gris
                                            font.family: Tema.cuerpo
                                            font.weight: Font.DemiBold
                                            font.pixelSize: 13
                                        }
                                    }
                                    MouseArea { id: zonaChip; anchors.fill: parent; hoverEnabled: true; onClicked: raiz.irAVista(modelData.clave) }
                                }
                            }
                            Rectangle {
                                objectName: "vista-libreta"
                                visible: !!estado && estado.hayLibreta
                                readonly property bool elegida: !!estado && estado.verLibreta
                                width: visible ? filaLibreta.implicitWidth + 24 : 0
                                height: 34
                                radius: 17
                                color: elegida ? Tema.primario : "transparent"
                                ToolTip.visible: zonaLibreta.containsMouse
                                ToolTip.text: "Equipos de otras personas que guardaste por su ID"
                                Row {
                                    id: filaLibreta
                                    anchors.centerIn: parent
                                    spacing: 6
                                    Icono { nombre: "bookmark_border"; tamano: 16; color: parent.parent.elegida ? "white" : Tema.gris }
                                    Text {
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: "Libreta (" + (estado ? estado.libreta.length : 0) + ")"
                                        color: parent.parent.elegida ? "white" : Tema.gris
                                        font.family: Tema.cuerpo
                                        font.weight: Font.DemiBold
                                        font.pixelSize: 13
                                    }
                                }
                                MouseArea { id: zonaLibreta; anchors.fill: parent; hoverEnabled: true; onClicked: estado.verLibreta = true }
                            }
                        }
                    }
                }
                Item { width: 1; height: 4 }
            }

            Flickable {
                id: libreta
                objectName: "equipos-libreta"
                visible: raiz.conLibreta
                y: encabezado.height
                width: parent.width
                height: parent.height - y
                contentHeight: seccionLibreta.height + 16
                clip: true
                SeccionLibreta {
                    id: seccionLibreta
                    width: parent.width
                    contactos: estado ? estado.libreta : []
                    onAnadir: estado.guardarEnLibreta(0, "")
                    onIniciar: (id, nombre) => estado.abrirContacto(id, nombre)
                    onRenombrar: (id, nombre) => estado.guardarEnLibreta(id, nombre)
                    onQuitar: (id, nombre) => estado.quitarDeLibreta(id, nombre)
                }
            }

            Row {
                id: filaBusqueda
                visible: !raiz.conLibreta
                y: raiz.ancho ? encabezado.height : bloqueCompacto.height + (bloqueCompacto.visible ? 12 : 0)
                width: parent.width
                spacing: 8
                TextField {
                    id: busqueda
                    objectName: "equipos-busqueda"
                    width: parent.width - (conectar.visible ? conectar.width + 8 : 0) - plataforma.width - 8 - recargar.width - 8
                    height: 40
                    leftPadding: 38
                    text: estado ? estado.busqueda : ""
                    placeholderText: raiz.ancho ? "Buscar por nombre o escribir un ID para conectar" : "Buscar o escribir un ID"
                    placeholderTextColor: Tema.apagado
                    color: Tema.texto
                    font.family: Tema.cuerpo
                    font.pixelSize: 14
                    onTextEdited: estado.alBuscar(text)
                    onAccepted: estado.conectarPorId()
                    background: Rectangle {
                        color: "white"
                        radius: 6
                        border.width: busqueda.activeFocus ? 2 : 1
                        border.color: busqueda.activeFocus ? Tema.foco : Tema.bordeCampo
                    }
                    Icono { x: 10; anchors.verticalCenter: parent.verticalCenter; nombre: "search"; color: Tema.gris }
                }
                BotonPrimario {
                    id: conectar
                    objectName: "equipos-conectar"
                    visible: !!estado && estado.idEscrito !== ""
                    alto: 40
                    text: raiz.ancho ? "Conectar a " + (estado ? estado.idEscrito : "") : "Conectar"
                    onClicked: estado.conectarPorId()
                }
                FiltroPlataforma {
                    id: plataforma
                    estado: raiz.estado
                }
                ToolButton {
                    id: recargar
                    objectName: "equipos-recargar"
                    width: 40; height: 40
                    ToolTip.visible: hovered
                    ToolTip.text: "Recargar"
                    contentItem: Icono { nombre: "refresh"; color: Tema.gris }
                    background: Rectangle { radius: 6; color: "white"; border.color: Tema.bordeCampo }
                    onClicked: estado.cargar()
                }
            }

            Rectangle {
                id: tabla
                objectName: "equipos-tabla"
                visible: !raiz.conLibreta
                y: filaBusqueda.y + filaBusqueda.height + 12
                width: parent.width
                height: parent.height - y
                radius: 8
                color: "white"
                border.color: Tema.borde
                clip: true
                readonly property bool tabular: width >= 640
                readonly property bool conPlataforma: width >= 860
                readonly property bool conUltima: width >= 760

                Item {
                    id: cabeceraTabla
                    visible: tabla.tabular
                    width: parent.width
                    height: visible ? 38 : 0
                    Row {
                        x: 48
                        height: parent.height
                        Text { width: cabeceraTabla.width - 48 - 128 - (tabla.conPlataforma ? 112 : 0) - 128 - (tabla.conUltima ? 136 : 0) - 184; anchors.verticalCenter: parent.verticalCenter; text: "Nombre"; color: Tema.gris; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 12 }
                        Text { width: 128; anchors.verticalCenter: parent.verticalCenter; text: "ID"; color: Tema.gris; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 12 }
                        Text { visible: tabla.conPlataforma; width: 112; anchors.verticalCenter: parent.verticalCenter; text: "Plataforma"; color: Tema.gris; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 12 }
                        Text { width: 128; anchors.verticalCenter: parent.verticalCenter; text: "Estado"; color: Tema.gris; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 12 }
                        Text { visible: tabla.conUltima; width: 136; anchors.verticalCenter: parent.verticalCenter; text: "Tu última conexión"; color: Tema.gris; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 12 }
                    }
                    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Tema.borde }
                }

                readonly property bool conPie: !!estado && !estado.cargando && estado.error === "" && estado.equipos.length > 0

                ListView {
                    id: filas
                    objectName: "equipos-filas"
                    y: cabeceraTabla.height
                    width: parent.width
                    height: parent.height - y - (tabla.conPie ? 44 : 0)
                    clip: true
                    visible: !!estado && estado.error === "" && estado.equipos.length > 0
                    model: estado ? estado.equipos : []
                    onContentYChanged: if (estado) estado.alDesplazar(contentHeight - contentY - height)
                    delegate: Rectangle {
                        id: fila
                        objectName: "equipo-" + modelData.devId
                        readonly property bool encima: sobreFila.hovered
                        readonly property bool elegida: raiz.muyAncho && !!estado && estado.seleccionado === modelData.devId
                        // The columns after the name, as wide as in the header.
                        readonly property real fijas: tabla.tabular ? 128 + (tabla.conPlataforma ? 112 : 0) + 128 + (tabla.conUltima ? 136 : 0) + 184 : 0
                        width: filas.width
                        height: tabla.tabular ? 56 : 68
                        color: elegida ? "#FFF2ED" : encima ? Tema.fondo : "white"
                        HoverHandler { id: sobreFila }
                        MouseArea {
                            anchors.fill: parent
                            enabled: raiz.muyAncho
                            onClicked: estado.seleccionado = modelData.devId
                        }
                        Rectangle { width: 2; height: parent.height; color: fila.elegida ? Tema.secundario : "transparent" }
                        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Tema.panel }
                        ToolButton {
                            objectName: "equipo-favorito-" + modelData.devId
                            x: 6; width: 36; height: 36
                            anchors.verticalCenter: parent.verticalCenter
                            padding: 0
                            ToolTip.visible: hovered
                            ToolTip.text: modelData.favorite ? "Quitar de favoritos" : "Añadir a favoritos"
                            contentItem: Icono {
                                nombre: modelData.favorite ? "star" : "star_outline"
                                color: modelData.favorite ? Tema.secundario : fila.encima ? Tema.apagado : Tema.bordeCampo
                            }
                            background: Item {}
                            onClicked: estado.alternarFavorito(index)
                        }
                        AvatarEquipo {
                            x: 48
                            anchors.verticalCenter: parent.verticalCenter
                            tamano: 32
                            glifo: modelData.glifo
                            tinta: modelData.colorAvatar
                        }
                        Column {
                            x: 48 + 32 + 12
                            width: tabla.tabular ? parent.width - x - fila.fijas - 8 : parent.width - x - 12 - 8 - 8 - 32 - 8 - conectarFila.width - 12
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text {
                                width: parent.width
                                text: modelData.nombre
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: modelData.online ? Tema.texto : Tema.gris
                                font.family: Tema.cuerpo
                                font.weight: Font.DemiBold
                                font.pixelSize: 14
                            }
                            Text {
                                visible: !tabla.tabular
                                text: "ID " + modelData.displayIdFormateado
                                color: Tema.gris
                                font.family: Tema.mono
                                font.weight: Font.Medium
                                font.pixelSize: 12
                                font.letterSpacing: 0.3
                            }
                            Text {
                                visible: tabla.tabular && modelData.alias !== "" && modelData.hostname !== ""
                                width: parent.width
                                text: modelData.hostname
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Tema.apagado
                                font.family: Tema.cuerpo
                                font.pixelSize: 12
                            }
                        }
                        Row {
                            visible: tabla.tabular
                            x: parent.width - fila.fijas
                            height: parent.height
                            Text { width: 128; anchors.verticalCenter: parent.verticalCenter; text: modelData.displayIdFormateado; color: Tema.texto; font.family: Tema.mono; font.weight: Font.Medium; font.pixelSize: 13; font.letterSpacing: 0.3 }
                            Text { visible: tabla.conPlataforma; width: 112; anchors.verticalCenter: parent.verticalCenter; text: modelData.nombrePlataforma; textFormat: Text.PlainText; elide: Text.ElideRight; color: Tema.texto; font.family: Tema.cuerpo; font.pixelSize: 13 }
                            MarcaDeEstado { width: 128; anchors.verticalCenter: parent.verticalCenter; enLinea: modelData.online }
                            Text { visible: tabla.conUltima; width: 136; anchors.verticalCenter: parent.verticalCenter; text: modelData.ultima !== "" ? modelData.ultima : "—"; color: Tema.gris; font.family: Tema.cuerpo; font.pixelSize: 13 }
                        }
                        Row {
                            anchors.right: parent.right
                            anchors.rightMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            MarcaDeEstado {
                                visible: !tabla.tabular
                                anchors.verticalCenter: parent.verticalCenter
                                compacto: true
                                enLinea: modelData.online
                            }
                            BotonIcono {
                                objectName: "equipo-editar-" + modelData.devId
                                anchors.verticalCenter: parent.verticalCenter
                                icono: "edit"
                                consejo: "Editar nombre, icono y color"
                                atenuado: tabla.tabular && !fila.encima
                                onClicked: estado.editar(index)
                            }
                            Button {
                                id: conectarFila
                                objectName: "equipo-conectar-" + modelData.devId
                                readonly property bool lleno: fila.encima && modelData.online
                                anchors.verticalCenter: parent.verticalCenter
                                height: 32
                                leftPadding: 14; rightPadding: 14
                                enabled: modelData.online
                                text: "Conectar"
                                font.family: Tema.cuerpo
                                font.weight: Font.DemiBold
                                font.pixelSize: 13
                                onClicked: estado.conectar(index)
                                contentItem: Text { text: parent.text; font: parent.font; color: conectarFila.lleno ? "white" : parent.enabled ? Tema.texto : Tema.apagado; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                                background: Rectangle { radius: conectarFila.lleno ? 6 : 4; color: conectarFila.lleno ? Tema.primario : "white"; border.width: conectarFila.lleno ? 0 : 1; border.color: Tema.bordeCampo }
                            }
                        }
                    }
                }

                BusyIndicator {
                    anchors.centerIn: parent
                    visible: !!estado && estado.cargando && estado.equipos.length === 0
                    running: visible
                    width: 28; height: 28
                }

                Column {
                    id: mensaje
                    objectName: "equipos-mensaje"
                    readonly property bool conError: !!estado && estado.error !== ""
                    visible: !!estado && (conError || (!estado.cargando && estado.equipos.length === 0))
                    anchors.centerIn: parent
                    width: Math.min(340, parent.width - 32)
                    spacing: 8
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 44; height: 44; radius: 10
                        color: Tema.panel
                        Icono { anchors.centerIn: parent; tamano: 22; color: Tema.gris; nombre: mensaje.conError ? "cloud_off" : (estado ? estado.vacio.icono : "") }
                    }
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: mensaje.conError ? "No se pudieron cargar los equipos" : (estado ? estado.vacio.titulo : "")
                        color: Tema.texto
                        font.family: Tema.cuerpo
                        font.weight: Font.DemiBold
                        font.pixelSize: 15
                    }
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        text: mensaje.conError ? estado.errorDeTabla : (estado ? estado.vacio.texto : "")
                        color: Tema.gris
                        font.family: Tema.cuerpo
                        font.pixelSize: 13
                    }
                    Button {
                        objectName: "equipos-reintentar"
                        visible: mensaje.conError
                        anchors.horizontalCenter: parent.horizontalCenter
                        height: 34
                        text: "Reintentar"
                        font.family: Tema.cuerpo
                        font.weight: Font.DemiBold
                        font.pixelSize: 13
                        onClicked: estado.cargar()
                        contentItem: Text { text: parent.text; font: parent.font; color: Tema.texto; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                        background: Rectangle { radius: 4; color: "white"; border.color: Tema.bordeCampo }
                    }
                }

                Item {
                    id: pie
                    visible: tabla.conPie
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 44
                    Rectangle { width: parent.width; height: 1; color: Tema.borde }
                    Text {
                        x: 16
                        width: parent.width - 140
                        anchors.verticalCenter: parent.verticalCenter
                        elide: Text.ElideRight
                        text: estado ? (estado.total === 1 ? "1 equipo" : "Mostrando " + estado.equipos.length + " de " + estado.total + " equipos") : ""
                        color: Tema.gris
                        font.family: Tema.cuerpo
                        font.pixelSize: 13
                    }
                    Button {
                        objectName: "equipos-cargar-mas"
                        visible: !!estado && estado.hayMas
                        anchors.right: parent.right
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        enabled: !!estado && !estado.cargandoMas
                        text: !!estado && estado.cargandoMas ? "Cargando…" : "Cargar más"
                        font.family: Tema.cuerpo
                        font.weight: Font.DemiBold
                        font.pixelSize: 13
                        flat: true
                        onClicked: estado.cargarMas()
                        contentItem: Text { text: parent.text; font: parent.font; color: Tema.acento2; verticalAlignment: Text.AlignVCenter }
                        background: Item {}
                    }
                }
            }
        }

        DetalleEquipo {
            objectName: "equipos-detalle"
            visible: raiz.conDetalle
            anchors.right: parent.right
            height: parent.height
            equipo: raiz.conDetalle ? estado.detalle : ({})
            onConectar: estado.conectar(estado.detalle.indice)
            onEditar: estado.editar(estado.detalle.indice)
            onFavorito: estado.alternarFavorito(estado.detalle.indice)
            onCopiarId: estado.copiarId(estado.detalle.displayId)
            onCerrar: estado.seleccionado = ""
        }
    }
    }

    // The window's dialogs and its message bar, over everything.
    DialogoContacto {
        anchors.fill: parent
        dialogo: raiz.estado ? raiz.estado.dialogoContacto : null
    }
    EditarEquipoDialog {
        anchors.fill: parent
        dialogo: raiz.estado ? raiz.estado.edicion : null
    }
    BarraDeAvisos {
        id: avisos
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
    }
}
