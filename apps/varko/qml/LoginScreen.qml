import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The sign-in screen: the brand panel beside the form from 860 px, the form
// alone below that.
Rectangle {
    id: pantalla
    property var acceso
    readonly property bool ancho: width >= 860
    property bool verContrasena: false
    color: "white"

    function entrar() {
        acceso.entrar(correo.texto, contrasena.texto)
    }

    Rectangle {
        id: panelMarca
        objectName: "login-marca"
        visible: pantalla.ancho
        width: pantalla.width / 2
        height: pantalla.height
        color: Tema.panel
        Rectangle { anchors.right: parent.right; width: 1; height: parent.height; color: Tema.borde }
        Column {
            anchors.centerIn: parent
            width: Math.min(420, parent.width - 64)
            spacing: 0
            Marca { alto: 40 }
            Item { width: 1; height: 28 }
            Text {
                width: parent.width
                text: "Control remoto para técnicos y equipos de soporte"
                wrapMode: Text.Wrap
                color: Tema.texto
                font.family: Tema.titulos
                font.weight: Font.ExtraBold
                font.pixelSize: 32
                font.letterSpacing: -0.96
                lineHeightMode: Text.FixedHeight
                lineHeight: 40
            }
            Item { width: 1; height: 32 }
            Repeater {
                model: [
                    { icono: "lock_outline", titulo: "Cifrado de extremo a extremo", texto: "La sesión viaja cifrada entre los dos equipos." },
                    { icono: "verified_user", titulo: "Quien está delante decide", texto: "Cada conexión pide permiso: sólo ver o control total." }
                ]
                delegate: Item {
                    width: parent.width
                    height: Math.max(36, textos.implicitHeight) + 20
                    Rectangle {
                        width: 36; height: 36; radius: 8
                        color: "white"; border.color: Tema.borde
                        Icono { anchors.centerIn: parent; nombre: modelData.icono; color: Tema.primario; tamano: 20 }
                    }
                    Column {
                        id: textos
                        x: 50
                        width: parent.width - 50
                        spacing: 2
                        Text { width: parent.width; text: modelData.titulo; wrapMode: Text.Wrap; color: Tema.texto; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 14 }
                        Text { width: parent.width; text: modelData.texto; wrapMode: Text.Wrap; color: Tema.gris; font.family: Tema.cuerpo; font.pixelSize: 13 }
                    }
                }
            }
        }
    }

    Flickable {
        id: desplazable
        x: pantalla.ancho ? pantalla.width / 2 : 0
        width: pantalla.ancho ? pantalla.width / 2 : pantalla.width
        height: pantalla.height
        contentWidth: width
        contentHeight: Math.max(height, tarjeta.height + 2 * margen)
        clip: true
        readonly property real margen: pantalla.ancho ? 32 : 24
        Rectangle {
            id: tarjeta
            objectName: "login-tarjeta"
            width: Math.min(400, desplazable.width - 2 * desplazable.margen)
            height: formulario.implicitHeight + 64
            x: (desplazable.width - width) / 2
            y: Math.max(desplazable.margen, (desplazable.height - height) / 2)
            radius: 12
            color: "white"
            border.color: Tema.borde
            Rectangle {
                z: -1
                anchors.fill: parent
                anchors.topMargin: 2
                anchors.bottomMargin: -2
                radius: 12
                color: "#0A000000"
            }
            Column {
                id: formulario
                x: 32
                y: 32
                width: parent.width - 64
                spacing: 16
                Marca { visible: !pantalla.ancho; alto: 40 }
                Column {
                    width: parent.width
                    spacing: 6
                    Text {
                        text: "ACCESO"
                        color: Tema.acento2
                        font.family: Tema.mono
                        font.weight: Font.DemiBold
                        font.pixelSize: 11
                        font.letterSpacing: 0.9
                    }
                    Text {
                        text: "Inicia sesión"
                        color: Tema.texto
                        font.family: Tema.titulos
                        font.weight: Font.Bold
                        font.pixelSize: 24
                        font.letterSpacing: -0.6
                        lineHeightMode: Text.FixedHeight
                        lineHeight: 32
                    }
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: "Entra para ver y controlar tus equipos"
                        color: Tema.gris
                        font.family: Tema.cuerpo
                        font.pixelSize: 14
                    }
                }
                Campo {
                    id: correo
                    objectName: "login-correo"
                    width: parent.width
                    etiqueta: "Correo"
                    icono: "mail_outline"
                    mensaje: acceso ? acceso.errorCorreo : ""
                    entrada.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                }
                Campo {
                    id: contrasena
                    objectName: "login-contrasena"
                    width: parent.width
                    etiqueta: "Contraseña"
                    icono: "lock_outline"
                    mensaje: acceso ? acceso.errorContrasena : ""
                    entrada.echoMode: pantalla.verContrasena ? TextInput.Normal : TextInput.Password
                    entrada.inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                    entrada.onAccepted: pantalla.entrar()
                    ToolButton {
                        id: ojo
                        objectName: "login-ver"
                        parent: contrasena.entrada
                        anchors.right: parent.right
                        anchors.rightMargin: 4
                        anchors.verticalCenter: parent.verticalCenter
                        width: 36; height: 36
                        focusPolicy: Qt.NoFocus
                        ToolTip.visible: hovered
                        ToolTip.text: pantalla.verContrasena ? "Ocultar" : "Mostrar"
                        contentItem: Icono { nombre: pantalla.verContrasena ? "visibility_off" : "visibility"; color: Tema.gris }
                        background: Item {}
                        onClicked: pantalla.verContrasena = !pantalla.verContrasena
                    }
                }
                Banner {
                    visible: !!acceso && acceso.error !== ""
                    width: parent.width
                    texto: acceso ? acceso.error : ""
                }
                BotonPrimario {
                    objectName: "login-entrar"
                    width: parent.width
                    text: "Entrar"
                    ocupado: acceso ? acceso.ocupado : false
                    enabled: !ocupado
                    onClicked: pantalla.entrar()
                }
                Flow {
                    visible: !!acceso && acceso.conEnlaces
                    width: parent.width
                    spacing: 8
                    Enlace {
                        objectName: "login-registro"
                        text: "Crear una cuenta"
                        onPulsado: acceso.abrirConsola("registro")
                    }
                    Item {
                        // Spreads the two links to both ends while they fit on one line.
                        height: 32
                        width: Math.max(0, parent.width - 16 - registroAncho.width - olvideAncho.width - 1)
                        Text { id: registroAncho; visible: false; text: "Crear una cuenta"; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 13 }
                        Text { id: olvideAncho; visible: false; text: "¿Olvidaste tu contraseña?"; font.family: Tema.cuerpo; font.weight: Font.DemiBold; font.pixelSize: 13 }
                    }
                    Enlace {
                        objectName: "login-olvide"
                        text: "¿Olvidaste tu contraseña?"
                        onPulsado: acceso.abrirConsola("olvide")
                    }
                }
            }
        }
    }
}
