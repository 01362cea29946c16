import QtQuick
import QtQuick.Controls

// This computer's block, in its large form (connection and security pages)
// or its compact one (narrow main window).
Rectangle {
    id: bloque
    property var modelo
    property bool grande: true
    signal abrirAcceso()
    signal copiar(string id)
    readonly property int margen: grande ? 24 : 16
    implicitHeight: columna.implicitHeight + 2 * margen
    radius: grande ? 12 : 8
    color: "white"
    border.color: Tema.borde

    function tinta(c) { return c === "verde" ? "#059669" : c === "ambar" ? "#D97706" : "#CBD2D9" }

    Column {
        id: columna
        x: bloque.margen
        y: bloque.margen
        width: bloque.width - 2 * bloque.margen
        spacing: 12

        Row {
            visible: bloque.grande
            spacing: 8
            Rectangle { anchors.verticalCenter: parent.verticalCenter; width: 8; height: 8; radius: 4; color: !!modelo && modelo.enVerde ? "#059669" : "#CBD2D9" }
            Text { text: "ESTE EQUIPO"; color: Tema.texto; font.family: Tema.mono; font.weight: Font.DemiBold; font.pixelSize: 11; font.letterSpacing: 0.9 }
        }
        Text {
            text: bloque.grande ? "TU ID DE VARKO" : "Este equipo"
            color: Tema.gris
            font.family: bloque.grande ? Tema.mono : Tema.cuerpo
            font.pixelSize: bloque.grande ? 11 : 12
            font.letterSpacing: bloque.grande ? 0.9 : 0
        }

        // No state yet.
        Text {
            objectName: "este-equipo-estado"
            visible: !!modelo && (modelo.caso === "preparando" || modelo.caso === "fallo")
            text: !!modelo && modelo.caso === "fallo" ? "No disponible" : "Preparando el ID…"
            color: Tema.texto
            font.family: Tema.cuerpo
            font.pixelSize: 14
        }
        Text {
            objectName: "este-equipo-fallo"
            visible: !!modelo && modelo.caso === "fallo"
            width: parent.width
            wrapMode: Text.Wrap
            text: modelo ? modelo.fallo : ""
            textFormat: Text.PlainText
            color: Tema.gris
            font.family: Tema.cuerpo
            font.pixelSize: 13
        }
        BotonTexto {
            objectName: "este-equipo-reintentar"
            visible: !!modelo && modelo.caso === "fallo"
            text: "Reintentar"
            background: Rectangle { radius: 4; color: "white"; border.color: Tema.bordeCampo }
            leftPadding: 12; rightPadding: 12
            height: 32
            onClicked: modelo.reintentar()
        }

        // The ID and the state, from the sidecar or the agent.
        Rectangle {
            visible: !!modelo && (modelo.caso === "sidecar" || (modelo.caso === "agente" && modelo.id !== ""))
            width: parent.width
            height: bloque.grande ? 56 : 32
            radius: 8
            color: bloque.grande ? Tema.panel : "transparent"
            Text {
                objectName: "este-equipo-id"
                x: bloque.grande ? 14 : 0
                width: parent.width - x - copiar.width - 16
                anchors.verticalCenter: parent.verticalCenter
                text: modelo ? modelo.id : ""
                textFormat: Text.PlainText
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 12
                color: Tema.texto
                font.family: Tema.mono
                font.weight: Font.DemiBold
                font.pixelSize: bloque.grande ? 26 : 22
                font.letterSpacing: bloque.grande ? 2 : 0.6
            }
            Button {
                id: copiar
                objectName: "este-equipo-copiar"
                anchors.right: parent.right
                anchors.rightMargin: bloque.grande ? 10 : 0
                anchors.verticalCenter: parent.verticalCenter
                readonly property bool conTexto: bloque.grande && !!modelo && modelo.caso === "sidecar"
                height: 34
                width: conTexto ? filaCopiar.implicitWidth + 24 : 34
                ToolTip.visible: hovered && !conTexto
                ToolTip.text: "Copiar mi ID"
                onClicked: bloque.copiar(modelo.idSinAgrupar)
                contentItem: Item {
                    Row {
                        id: filaCopiar
                        anchors.centerIn: parent
                        spacing: 6
                        Icono { nombre: "content_copy"; tamano: 16; color: Tema.gris }
                        Text { visible: copiar.conTexto; anchors.verticalCenter: parent.verticalCenter; text: "Copiar"; color: Tema.texto; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 13 }
                    }
                }
                background: Rectangle { radius: 6; color: "white"; border.color: copiar.conTexto ? Tema.bordeCampo : "transparent" }
            }
        }
        Row {
            visible: !!modelo && (modelo.caso === "sidecar" || modelo.caso === "agente")
            spacing: 8
            width: parent.width
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 10; height: 10; radius: 5
                color: !!modelo && modelo.listo ? bloque.tinta(modelo.color) : "transparent"
                border.width: 2
                border.color: modelo ? bloque.tinta(modelo.color) : "#CBD2D9"
            }
            Text {
                objectName: "este-equipo-estado"
                width: parent.width - 18
                wrapMode: Text.Wrap
                text: modelo ? modelo.estado : ""
                textFormat: Text.PlainText
                color: Tema.texto
                font.family: Tema.cuerpo
                font.pixelSize: 14
            }
        }
        Text {
            visible: !!modelo && modelo.ayuda !== ""
            width: parent.width
            wrapMode: Text.Wrap
            text: modelo ? modelo.ayuda : ""
            color: Tema.gris
            font.family: Tema.cuerpo
            font.pixelSize: 13
        }
        Text {
            objectName: "este-equipo-sin-control"
            visible: !!modelo && modelo.sinControl !== ""
            width: parent.width
            wrapMode: Text.Wrap
            text: modelo ? modelo.sinControl : ""
            color: "#92400E"
            font.family: Tema.cuerpo
            font.weight: Font.Medium
            font.pixelSize: 13
        }
        Text {
            visible: !!modelo && modelo.ayudaDeControl !== ""
            width: parent.width
            wrapMode: Text.Wrap
            text: modelo ? modelo.ayudaDeControl : ""
            color: Tema.gris
            font.family: Tema.cuerpo
            font.pixelSize: 12
        }
        Button {
            id: pedir
            objectName: "este-equipo-pedir-control"
            visible: !!modelo && modelo.controlSePuedePedir
            height: 34
            leftPadding: 12; rightPadding: 12
            onClicked: modelo.pedirControl()
            contentItem: Row {
                spacing: 6
                Icono { nombre: "accessibility"; tamano: 16; color: Tema.texto }
                Text { anchors.verticalCenter: parent.verticalCenter; text: "Pedir permiso"; color: Tema.texto; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 13 }
            }
            background: Rectangle { radius: 6; color: "white"; border.color: Tema.bordeCampo }
        }
        Item {
            visible: !!modelo && modelo.caso === "sidecar"
            width: parent.width
            height: 32
            Text { anchors.verticalCenter: parent.verticalCenter; text: "Permitir conexiones"; color: Tema.texto; font.family: Tema.cuerpo; font.weight: Font.Medium; font.pixelSize: 14 }
            Switch {
                id: interruptor
                objectName: "este-equipo-permitir"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                checked: !!modelo && modelo.permitir
                // Shows what the sidecar reports, not the tap.
                onToggled: { const v = checked; checked = Qt.binding(() => !!modelo && modelo.permitir); modelo.permitirConexiones(v) }
            }
        }
        Text {
            visible: !!modelo && modelo.caso === "sidecar" && modelo.lineaDePermiso !== ""
            width: parent.width
            wrapMode: Text.Wrap
            text: modelo ? modelo.lineaDePermiso : ""
            color: Tema.gris
            font.family: Tema.cuerpo
            font.pixelSize: 13
        }
        // The unattended-access row.
        Item {
            visible: !!modelo && modelo.caso === "sidecar"
            width: parent.width
            height: 52
            Rectangle { width: parent.width; height: 1; color: Tema.borde }
            Column {
                y: 10
                spacing: 2
                Text { text: "Acceso sin aprobación"; color: Tema.texto; font.family: Tema.cuerpo; font.weight: Font.Medium; font.pixelSize: 14 }
                Text {
                    objectName: "acceso-estado"
                    text: modelo ? modelo.accesoTexto : ""
                    color: !modelo ? Tema.apagado : modelo.accesoEstado === "on" ? "#059669" : modelo.accesoEstado === "pausa" ? "#D97706" : Tema.apagado
                    font.family: Tema.cuerpo
                    font.pixelSize: 13
                }
            }
            BotonTexto {
                objectName: "acceso-configurar"
                anchors.right: parent.right
                y: 10
                tinta: Tema.primario
                text: !!modelo && modelo.accesoEstado !== "off" ? "Ajustes" : "Configurar"
                onClicked: bloque.abrirAcceso()
            }
        }
        Text {
            visible: !!modelo && modelo.caso === "sidecar" && modelo.configurable
            width: parent.width
            wrapMode: Text.Wrap
            text: "Para entrar a este equipo con la app cerrada, activa el acceso permanente."
            color: Tema.gris
            font.family: Tema.cuerpo
            font.pixelSize: 13
        }
        Text {
            objectName: "este-equipo-conectados"
            visible: !!modelo && modelo.conectados !== ""
            width: parent.width
            wrapMode: Text.Wrap
            text: modelo ? modelo.conectados : ""
            color: Tema.texto
            font.family: Tema.cuerpo
            font.pixelSize: 13
        }
        BotonTexto {
            objectName: !!modelo && modelo.caso === "agente" ? "este-equipo-configurar" : "este-equipo-instalar-agente"
            visible: !!modelo && modelo.configurable && (modelo.caso === "sidecar" || modelo.caso === "agente")
            text: !!modelo && modelo.caso === "agente" ? modelo.textoDeConfigurar : "Activar acceso permanente…"
            leftPadding: 12; rightPadding: 12
            height: 34
            background: Rectangle { radius: 6; color: "white"; border.color: Tema.bordeCampo }
            onClicked: modelo.configurarAgente()
        }
    }
}
