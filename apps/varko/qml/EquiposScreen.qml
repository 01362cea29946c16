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
    color: Tema.fondo

    // A section of the home tab: picking one goes home.
    function irA(seccion) {
        raiz.seccion = seccion
        if (raiz.estado) raiz.estado.pestanas.enfocar(null)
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
            Item { width: 1; height: 14 }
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
                onVerTodos: { raiz.seccion = "dispositivos"; raiz.estado.ponerVistaTexto("todos") }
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
                Text {
                    text: "EQUIPOS DE TU ORGANIZACIÓN"
                    color: Tema.acento2
                    font.family: Tema.mono
                    font.weight: Font.DemiBold
                    font.pixelSize: 12
                    font.letterSpacing: 1.2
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
                        visible: !!estado && !estado.cargando && estado.error === ""
                        text: estado ? (estado.total === 1 ? "1 equipo en tu organización" : estado.total + " equipos en tu organización") : ""
                        color: Tema.gris
                        font.family: Tema.cuerpo
                        font.pixelSize: 14
                    }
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
                                    readonly property bool elegida: !!estado && estado.vista === modelData.clave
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
                                    MouseArea { anchors.fill: parent; onClicked: estado.ponerVistaTexto(modelData.clave) }
                                }
                            }
                        }
                    }
                }
                Item { width: 1; height: 4 }
            }

            Row {
                id: filaBusqueda
                y: raiz.ancho ? encabezado.height : bloqueCompacto.height + (bloqueCompacto.visible ? 12 : 0)
                width: parent.width
                spacing: 8
                TextField {
                    id: busqueda
                    objectName: "equipos-busqueda"
                    width: parent.width - (conectar.visible ? conectar.width + 8 : 0) - recargar.width - 8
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
                        objectName: "equipo-" + modelData.devId
                        width: filas.width
                        height: tabla.tabular ? 56 : 68
                        color: "white"
                        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Tema.panel }
                        Icono {
                            objectName: "equipo-favorito-" + modelData.devId
                            x: 8; width: 28
                            anchors.verticalCenter: parent.verticalCenter
                            nombre: modelData.favorite ? "star" : "star_outline"
                            color: modelData.favorite ? Tema.secundario : Tema.bordeCampo
                            MouseArea { anchors.fill: parent; onClicked: estado.alternarFavorito(index) }
                        }
                        Column {
                            x: 48
                            width: tabla.tabular ? parent.width - 56 - 128 - (tabla.conPlataforma ? 112 : 0) - 128 - (tabla.conUltima ? 136 : 0) - 184 : parent.width - 48 - 140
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
                        }
                        Row {
                            visible: tabla.tabular
                            x: parent.width - 184 - (tabla.conUltima ? 136 : 0) - 128 - (tabla.conPlataforma ? 112 : 0) - 128
                            height: parent.height
                            Text { width: 128; anchors.verticalCenter: parent.verticalCenter; text: modelData.displayIdFormateado; color: Tema.texto; font.family: Tema.mono; font.weight: Font.Medium; font.pixelSize: 13; font.letterSpacing: 0.3 }
                            Text { visible: tabla.conPlataforma; width: 112; anchors.verticalCenter: parent.verticalCenter; text: modelData.platform; textFormat: Text.PlainText; color: Tema.texto; font.family: Tema.cuerpo; font.pixelSize: 13 }
                            Row {
                                width: 128
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 8
                                Rectangle { anchors.verticalCenter: parent.verticalCenter; width: 8; height: 8; radius: 4; color: modelData.online ? "#059669" : "transparent"; border.width: 1.5; border.color: modelData.online ? "#059669" : Tema.bordeCampo }
                                Text { text: modelData.online ? "En línea" : "Desconectado"; color: modelData.online ? Tema.texto : Tema.apagado; font.family: Tema.cuerpo; font.weight: modelData.online ? Font.Medium : Font.Normal; font.pixelSize: 13 }
                            }
                            Text { visible: tabla.conUltima; width: 136; anchors.verticalCenter: parent.verticalCenter; text: "—"; color: Tema.gris; font.family: Tema.cuerpo; font.pixelSize: 13 }
                        }
                        Button {
                            objectName: "equipo-conectar-" + modelData.devId
                            anchors.right: parent.right
                            anchors.rightMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            height: 32
                            enabled: modelData.online
                            text: "Conectar"
                            font.family: Tema.cuerpo
                            font.weight: Font.DemiBold
                            font.pixelSize: 13
                            onClicked: estado.conectar(index)
                            contentItem: Text { text: parent.text; font: parent.font; color: parent.enabled ? Tema.texto : Tema.apagado; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                            background: Rectangle { radius: 4; color: "white"; border.color: Tema.bordeCampo }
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
    }
    }
}
