import QtQuick

// The security page: this computer's block beside the rules from 860 px,
// stacked below that.
Flickable {
    id: pagina
    objectName: "pagina-seguridad"
    property var modelo
    signal abrirAcceso()
    contentHeight: contenido.height + 56
    clip: true
    readonly property real ancho: Math.min(1080, width - 56)
    readonly property bool lado: ancho >= 860

    Column {
        id: contenido
        x: (pagina.width - pagina.ancho) / 2
        y: 28
        width: pagina.ancho
        spacing: 18
        Column {
            spacing: 6
            Text { text: "ACCESO A ESTE EQUIPO"; color: Tema.acento2; font.family: Tema.mono; font.weight: Font.DemiBold; font.pixelSize: 12; font.letterSpacing: 1.2 }
            Text { text: "Seguridad y control de accesos"; color: Tema.texto; font.family: Tema.titulos; font.weight: Font.ExtraBold; font.pixelSize: 28 }
        }
        Item {
            width: parent.width
            height: pagina.lado ? Math.max(bloque.height, reglas.height) : bloque.height + 18 + reglas.height
            BloqueEsteEquipo {
                id: bloque
                objectName: "seguridad-bloque"
                modelo: pagina.modelo
                grande: true
                width: pagina.lado ? (parent.width - 18) * 5 / 12 : parent.width
                height: implicitHeight
                onAbrirAcceso: pagina.abrirAcceso()
            }
            Rectangle {
                id: reglas
                objectName: "seguridad-reglas"
                x: pagina.lado ? bloque.width + 18 : 0
                y: pagina.lado ? 0 : bloque.height + 18
                width: pagina.lado ? parent.width - bloque.width - 18 : parent.width
                height: listaReglas.implicitHeight + 48
                radius: 12
                color: "white"
                border.color: Tema.borde
                Column {
                    id: listaReglas
                    x: 24; y: 24
                    width: parent.width - 48
                    spacing: 12
                    Text { text: "Cómo se autoriza cada conexión"; color: Tema.texto; font.family: Tema.titulos; font.weight: Font.DemiBold; font.pixelSize: 18 }
                    Text { width: parent.width; wrapMode: Text.Wrap; text: "Lo que hace este equipo cuando alguien pide conectarse."; color: Tema.gris; font.family: Tema.cuerpo; font.pixelSize: 14 }
                    Repeater {
                        model: [
                            { icono: "back_hand", titulo: "Permiso en pantalla", texto: "Cada conexión se anuncia aquí: puedes rechazarla, dejar sólo ver o dar control total." },
                            { icono: "visibility", titulo: "Sólo ver es sólo ver", texto: "En ese modo el equipo no acepta teclado, ratón, portapapeles ni archivos, pida lo que pida el otro lado." },
                            { icono: "vpn_key", titulo: "Acceso sin aprobación", texto: "Con una contraseña fijada en este equipo, quien la tenga entra sin que nadie lo apruebe." },
                            { icono: "lock_outline", titulo: "Cifrado de extremo a extremo", texto: "La sesión viaja cifrada entre los dos equipos, y cada uno se identifica con su propia clave." }
                        ]
                        delegate: Rectangle {
                            width: listaReglas.width
                            height: Math.max(36, textos.implicitHeight) + 24
                            radius: 8
                            color: Tema.fondo
                            Rectangle {
                                x: 12; y: 12
                                width: 36; height: 36; radius: 8
                                color: "white"; border.color: Tema.borde
                                Icono { anchors.centerIn: parent; nombre: modelData.icono; color: Tema.primario; tamano: 20 }
                            }
                            Column {
                                id: textos
                                x: 60; y: 12
                                width: parent.width - 72
                                spacing: 2
                                Text { width: parent.width; wrapMode: Text.Wrap; text: modelData.titulo; color: Tema.texto; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 14 }
                                Text { width: parent.width; wrapMode: Text.Wrap; text: modelData.texto; color: Tema.gris; font.family: Tema.cuerpo; font.pixelSize: 13 }
                            }
                        }
                    }
                }
            }
        }
    }
}
