import QtQuick

// Whether this computer lets people in with its password and no one's
// approval, and the way to the security page. Without a known state it
// reads as off.
Tarjeta {
    id: franja
    objectName: "conexion-franja"
    property var modelo
    signal irASeguridad()
    readonly property bool activo: !!modelo && modelo.accesoEstado === "on"
    readonly property bool estrecha: width < 640
    implicitHeight: estrecha ? 18 + textos.height + 12 + boton.height + 18 : Math.max(textos.height, boton.height) + 36

    Rectangle {
        id: insignia
        objectName: "conexion-acceso-insignia"
        x: 18
        y: franja.estrecha ? 18 : (franja.height - height) / 2
        width: 40; height: 40; radius: 10
        color: franja.activo ? "#ECFDF5" : Tema.panel
        Icono { anchors.centerIn: parent; nombre: "shield"; tamano: 22; color: franja.activo ? "#047857" : Tema.gris }
    }
    Column {
        id: textos
        x: 70
        y: franja.estrecha ? 18 : (franja.height - height) / 2
        width: franja.width - 70 - 18 - (franja.estrecha ? 0 : boton.width + 16)
        spacing: 4
        Flow {
            width: parent.width
            spacing: 8
            Text {
                objectName: "conexion-acceso"
                width: Math.min(implicitWidth, parent.width)
                height: 22
                verticalAlignment: Text.AlignVCenter
                text: franja.activo ? "Acceso sin aprobación activo" : "Acceso sin aprobación desactivado"
                elide: Text.ElideRight
                color: Tema.texto
                font.family: Tema.titulos
                font.weight: Font.Bold
                font.pixelSize: 15
            }
            Pildora {
                objectName: "conexion-acceso-modo"
                texto: franja.activo ? "CON CONTRASEÑA" : "CON PERMISO EN PANTALLA"
                fondo: franja.activo ? "#ECFDF5" : Tema.panel
                tinta: franja.activo ? "#047857" : Tema.gris
            }
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: franja.activo ? "Quien tenga la contraseña de este equipo entra sin que nadie lo apruebe en pantalla."
                                : "Cada conexión a este equipo pide permiso a quien esté delante."
            color: Tema.gris
            font.family: Tema.cuerpo
            font.pixelSize: 13
        }
    }
    BotonSecundario {
        id: boton
        objectName: "conexion-seguridad"
        x: franja.estrecha ? 70 : franja.width - width - 18
        y: franja.estrecha ? 18 + textos.height + 12 : (franja.height - height) / 2
        alto: 36
        icono: "shield"
        tintaIcono: Tema.texto
        text: "Seguridad y accesos"
        onClicked: franja.irASeguridad()
    }
}
