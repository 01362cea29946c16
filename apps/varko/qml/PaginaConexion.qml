import QtQuick
import QtQuick.Controls

// The connection page: the unattended-access strip, this computer beside the
// connect card, the frequent devices, the address book and the recent
// sessions.
Flickable {
    id: pagina
    objectName: "pagina-conexion"
    property var estado
    property var local
    signal abrirAcceso()
    signal irASeguridad()
    signal verTodos()
    contentHeight: contenido.height + 56
    clip: true
    readonly property real ancho: Math.min(1080, width - 56)
    readonly property bool lado: ancho >= 860
    readonly property int columnas: ancho >= 900 ? 3 : ancho >= 560 ? 2 : 1
    readonly property var frecuentes: {
        const l = estado ? estado.equipos : []
        const r = []
        for (let i = 0; i < l.length && i < 6; ++i) r.push(l[i])
        return r
    }

    function conectar() {
        const id = estado.idDe(campoId.text)
        if (id === 0) return
        campoId.text = ""
        campoId.focus = false
        estado.conectarRapido(id)
    }

    Column {
        id: contenido
        x: (pagina.width - pagina.ancho) / 2
        y: 28
        width: pagina.ancho
        spacing: 20

        FranjaDeAcceso {
            width: parent.width
            height: implicitHeight
            modelo: pagina.local
            onIrASeguridad: pagina.irASeguridad()
        }

        Item {
            width: parent.width
            readonly property real alto: Math.max(bloque.implicitHeight, tarjeta.implicitHeight)
            // Stacked, a block that is not shown takes no room.
            readonly property real encima: bloque.visible ? bloque.implicitHeight + 18 : 0
            height: pagina.lado ? alto : encima + tarjeta.implicitHeight
            BloqueEsteEquipo {
                id: bloque
                visible: !!pagina.local
                modelo: pagina.local
                grande: true
                width: pagina.lado ? (parent.width - 18) * 5 / 12 : parent.width
                height: pagina.lado ? parent.alto : implicitHeight
                onAbrirAcceso: pagina.abrirAcceso()
            }
            Rectangle {
                id: tarjeta
                objectName: "conexion-tarjeta"
                x: pagina.lado ? bloque.width + 18 : 0
                y: pagina.lado ? 0 : parent.encima
                width: pagina.lado ? parent.width - bloque.width - 18 : parent.width
                height: pagina.lado ? parent.alto : implicitHeight
                implicitHeight: columnaConectar.implicitHeight + 48
                radius: 12
                color: "white"
                border.color: Tema.borde
                Column {
                    id: columnaConectar
                    x: 24; y: 24
                    width: parent.width - 48
                    spacing: 14
                    Row {
                        spacing: 12
                        Rectangle {
                            width: 40; height: 40; radius: 10
                            color: Tema.primario
                            Icono { anchors.centerIn: parent; nombre: "desktop_windows"; color: "white"; tamano: 22 }
                        }
                        Column {
                            width: columnaConectar.width - 52
                            spacing: 2
                            Text { text: "Controlar escritorio remoto"; color: Tema.texto; font.family: Tema.titulos; font.weight: Font.Bold; font.pixelSize: 18 }
                            Text { width: parent.width; wrapMode: Text.Wrap; text: "Pide a la otra persona el ID de nueve dígitos que ve en su varko y escríbelo aquí."; color: Tema.gris; font.family: Tema.cuerpo; font.pixelSize: 13 }
                        }
                    }
                    Text { text: "ID DEL EQUIPO"; color: Tema.gris; font.family: Tema.mono; font.weight: Font.DemiBold; font.pixelSize: 11; font.letterSpacing: 0.9 }
                    TextField {
                        id: campoId
                        objectName: "conexion-id"
                        width: parent.width
                        height: 56
                        leftPadding: 44
                        maximumLength: 11
                        validator: RegularExpressionValidator { regularExpression: /[0-9 .\-]*/ }
                        inputMethodHints: Qt.ImhPreferNumbers
                        placeholderText: "Ej. 883 291 002"
                        placeholderTextColor: "#ADB5BD"
                        color: Tema.texto
                        font.family: Tema.mono
                        font.weight: Font.DemiBold
                        font.pixelSize: 22
                        font.letterSpacing: 2
                        onAccepted: pagina.conectar()
                        background: Rectangle { radius: 8; color: "white"; border.width: campoId.activeFocus ? 2 : 1; border.color: campoId.activeFocus ? Tema.foco : Tema.bordeCampo }
                        Icono { x: 14; anchors.verticalCenter: parent.verticalCenter; nombre: "tag"; color: Tema.gris; tamano: 20 }
                    }
                    Rectangle { width: parent.width; height: 1; color: Tema.borde }
                    Item {
                        width: parent.width
                        height: Math.max(44, seguro.implicitHeight)
                        Row {
                            id: seguro
                            width: parent.width - botonConectar.width - 16
                            spacing: 8
                            anchors.verticalCenter: parent.verticalCenter
                            Icono { nombre: "lock"; color: "#059669"; tamano: 18 }
                            Text { width: parent.width - 26; wrapMode: Text.Wrap; text: "Sesión cifrada de extremo a extremo. Quien esté delante decide si te deja ver o controlar."; color: Tema.gris; font.family: Tema.cuerpo; font.pixelSize: 12 }
                        }
                        Button {
                            id: botonConectar
                            objectName: "conexion-conectar"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            height: 44
                            leftPadding: 18; rightPadding: 18
                            enabled: !!pagina.estado && pagina.estado.idDe(campoId.text) !== 0
                            onClicked: pagina.conectar()
                            contentItem: Row {
                                spacing: 8
                                Icono { anchors.verticalCenter: parent.verticalCenter; nombre: "rocket_launch"; color: "white"; tamano: 18 }
                                Text { anchors.verticalCenter: parent.verticalCenter; text: "Conectar ahora"; color: "white"; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 14 }
                            }
                            background: Rectangle { radius: 8; color: botonConectar.enabled ? Tema.primario : "#F0B8A3" }
                        }
                    }
                }
            }
        }

        Item {
            width: parent.width
            height: 34
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                Text { text: "Equipos frecuentes"; color: Tema.texto; font.family: Tema.titulos; font.weight: Font.Bold; font.pixelSize: 18 }
                Pildora {
                    objectName: "conexion-frecuentes-cuenta"
                    visible: pagina.frecuentes.length > 0
                    anchors.verticalCenter: parent.verticalCenter
                    texto: pagina.frecuentes.length === 1 ? "1 equipo" : pagina.frecuentes.length + " equipos"
                }
            }
            BotonTexto {
                objectName: "conexion-ver-todos"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "Ver todos"
                tinta: Tema.acento2
                onClicked: pagina.verTodos()
            }
        }

        Rectangle {
            objectName: "conexion-aviso"
            readonly property bool conError: !!pagina.estado && pagina.estado.error !== ""
            visible: conError || (!!pagina.estado && !pagina.estado.cargando && pagina.frecuentes.length === 0)
            width: parent.width
            height: visible ? avisoTexto.implicitHeight + 28 : 0
            radius: 8
            color: Tema.panel
            Text {
                id: avisoTexto
                x: 14; y: 14
                width: parent.width - 28 - (parent.conError ? 110 : 0)
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: parent.conError ? pagina.estado.error : "Todavía no hay equipos en tu organización. Los que se unan aparecerán aquí; mientras tanto puedes conectar a cualquier equipo escribiendo su ID."
                color: Tema.gris
                font.family: Tema.cuerpo
                font.pixelSize: 13
            }
            BotonTexto {
                visible: parent.conError
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "Reintentar"
                tinta: Tema.acento2
                onClicked: pagina.estado.cargar()
            }
        }

        Flow {
            id: rejilla
            visible: !!pagina.estado && pagina.estado.error === "" && pagina.frecuentes.length > 0
            width: parent.width
            spacing: 16
            readonly property real anchoTarjeta: (width - (pagina.columnas - 1) * 16) / pagina.columnas
            Repeater {
                model: pagina.frecuentes
                delegate: Tarjeta {
                    id: carta
                    objectName: "frecuente-" + modelData.devId
                    readonly property string miniatura: !!pagina.estado && pagina.estado.libreta.length >= 0
                                                        ? pagina.estado.miniaturaDe(modelData.displayId) : ""
                    width: rejilla.anchoTarjeta
                    height: columnaCarta.height
                    radius: 8
                    clip: true
                    Column {
                        id: columnaCarta
                        width: parent.width
                        Item {
                            visible: carta.miniatura !== ""
                            width: parent.width
                            height: visible ? Math.round(width * 9 / 16) : 0
                            clip: true
                            Rectangle { anchors.fill: parent; anchors.margins: 1; radius: 7; color: Tema.panel }
                            Image {
                                objectName: "frecuente-miniatura-" + modelData.devId
                                anchors.fill: parent
                                anchors.margins: 1
                                source: carta.miniatura
                                fillMode: Image.PreserveAspectCrop
                                asynchronous: true
                                cache: false
                                visible: status === Image.Ready
                            }
                        }
                        Item {
                            width: parent.width
                            height: 68
                            AvatarEquipo {
                                x: 14
                                anchors.verticalCenter: parent.verticalCenter
                                tamano: 40
                                radius: 10
                                glifo: modelData.glifo
                                tinta: modelData.colorAvatar
                            }
                            // The name shares its line with the presence and
                            // the bookmark; the ID below has the whole width.
                            Column {
                                id: nombreEId
                                x: 64
                                width: parent.width - 64 - 10
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 4
                                Row {
                                    id: lineaNombre
                                    width: parent.width - extremo.width - 6
                                    height: 22
                                    spacing: 4
                                    Text { width: Math.min(implicitWidth, parent.width - 18); anchors.verticalCenter: parent.verticalCenter; text: modelData.nombre; textFormat: Text.PlainText; elide: Text.ElideRight; color: Tema.texto; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 14 }
                                    Icono { visible: modelData.favorite; anchors.verticalCenter: parent.verticalCenter; nombre: "star"; tamano: 14; color: Tema.foco }
                                }
                                Text { width: parent.width; elide: Text.ElideRight; text: "ID " + modelData.displayIdFormateado; color: Tema.gris; font.family: Tema.mono; font.weight: Font.Medium; font.pixelSize: 12; font.letterSpacing: 0.3 }
                            }
                            Row {
                                id: extremo
                                anchors.right: parent.right
                                anchors.rightMargin: 8
                                y: nombreEId.y + lineaNombre.height / 2 - height / 2
                                spacing: 2
                                Pildora {
                                    objectName: "frecuente-presencia-" + modelData.devId
                                    anchors.verticalCenter: parent.verticalCenter
                                    texto: modelData.online ? "En línea" : "Desconectado"
                                    fondo: modelData.online ? "#ECFDF5" : Tema.panel
                                    tinta: modelData.online ? "#047857" : Tema.gris
                                }
                                BotonIcono {
                                    objectName: "libreta-frecuente-" + modelData.devId
                                    readonly property bool guardado: !!pagina.estado && pagina.estado.libreta.length >= 0
                                                                     && pagina.estado.estaEnLibreta(modelData.displayId)
                                    visible: !!pagina.estado && pagina.estado.hayLibreta
                                    icono: guardado ? "bookmark" : "bookmark_add"
                                    consejo: guardado ? "Quitar de la libreta" : "Guardar en la libreta"
                                    contentItem: Icono { nombre: parent.icono; tamano: 18; color: parent.guardado ? Tema.foco : Tema.gris }
                                    onClicked: pagina.estado.alternarEnLibreta(index)
                                }
                            }
                        }
                        Text {
                            x: 16
                            width: parent.width - 32
                            text: modelData.nombrePlataforma + (modelData.ultima !== "" ? " · tu última conexión, " + modelData.ultima : "")
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Tema.gris
                            font.family: Tema.cuerpo
                            font.pixelSize: 12
                        }
                        Item { width: 1; height: 12 }
                        Loader {
                            x: 16
                            width: parent.width - 32
                            sourceComponent: modelData.online ? enLinea : apagado
                            Component {
                                id: enLinea
                                BotonPrimario {
                                    objectName: "frecuente-iniciar-" + modelData.devId
                                    alto: 36
                                    text: "Iniciar sesión"
                                    onClicked: pagina.estado.conectar(index)
                                }
                            }
                            Component {
                                id: apagado
                                BotonSecundario {
                                    objectName: "frecuente-iniciar-" + modelData.devId
                                    alto: 36
                                    text: "Iniciar sesión"
                                    onClicked: pagina.estado.conectar(index)
                                }
                            }
                        }
                        Item { width: 1; height: 16 }
                    }
                }
            }
        }

        SeccionLibreta {
            objectName: "conexion-libreta"
            visible: !!pagina.estado && pagina.estado.hayLibreta
            width: parent.width
            contactos: pagina.estado ? pagina.estado.libreta : []
            onAnadir: pagina.estado.guardarEnLibreta(0, "")
            onIniciar: (id, nombre) => pagina.estado.abrirContacto(id, nombre)
            onRenombrar: (id, nombre) => pagina.estado.guardarEnLibreta(id, nombre)
            onQuitar: (id, nombre) => pagina.estado.quitarDeLibreta(id, nombre)
        }

        UltimosAccesos {
            visible: !!pagina.estado && pagina.estado.hayAccesos
            width: parent.width
            height: visible ? implicitHeight : 0
            filas: pagina.estado ? pagina.estado.accesos : []
            onCopiar: (id) => pagina.estado.copiarId(id)
            onGuardar: (id) => pagina.estado.guardarEnLibreta(id, "")
        }
    }
}
