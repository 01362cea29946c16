import QtQuick
import QtQuick.Controls

// The remote computer asks for its access password. Answers with the typed
// text (unchanged) or with nothing.
Popup {
    id: dialogo
    property string nombre
    property string mensaje
    property bool imposible: false
    signal respondida(string password)
    signal cancelada()

    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: Math.min(380, parent ? parent.width - 32 : 380)
    padding: 24
    property bool _ver: false
    background: Rectangle { radius: 12; color: "#FFFFFF"; border.color: "#E2E5E9" }
    onOpened: { campo.text = ""; if (!imposible) campo.forceActiveFocus() }

    function _enviar() {
        if (campo.text.length === 0)
            return
        const t = campo.text
        campo.text = ""
        close()
        respondida(t)
    }

    contentItem: Column {
        spacing: 12
        Text {
            text: "Contraseña de acceso"
            font.family: "Plus Jakarta Sans"; font.pixelSize: 18; font.weight: Font.Bold
            color: "#1A1D20"
        }
        Text {
            width: parent.width
            text: dialogo.nombre + " pide su contraseña de acceso."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: "Inter"; font.pixelSize: 13
            color: "#495057"
        }
        Text {
            objectName: "acceso-resultado"
            visible: dialogo.mensaje.length > 0
            width: parent.width
            text: dialogo.mensaje
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: "Inter"; font.pixelSize: 13
            color: "#B91C1C"
        }
        Column {
            visible: !dialogo.imposible
            width: parent.width
            spacing: 4
            Text { text: "Contraseña"; font.family: "Inter"; font.pixelSize: 12; font.weight: Font.Medium; color: "#495057" }
            TextField {
                id: campo
                objectName: "acceso-campo"
                width: parent.width
                height: 38
                echoMode: dialogo._ver ? TextInput.Normal : TextInput.Password
                passwordCharacter: "•"
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
                font.family: "Inter"; font.pixelSize: 14
                rightPadding: 40
                onAccepted: dialogo._enviar()
                background: Rectangle { radius: 8; color: "#FFFFFF"; border.color: campo.activeFocus ? "#F5511B" : "#CBD2D9" }
                ToolButton {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: 36; height: 36
                    ToolTip.visible: hovered
                    ToolTip.text: dialogo._ver ? "Ocultar" : "Mostrar"
                    onClicked: dialogo._ver = !dialogo._ver
                    contentItem: Icono { nombre: dialogo._ver ? "visibility_off" : "visibility"; color: "#667085" }
                    background: Item {}
                }
            }
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            Button {
                objectName: "acceso-cerrar"
                text: dialogo.imposible ? "Cerrar" : "Cancelar"
                font.family: "Inter"; font.pixelSize: 13; font.weight: Font.DemiBold
                flat: true
                onClicked: { campo.text = ""; dialogo.close(); dialogo.cancelada() }
            }
            Button {
                id: enviar
                objectName: "acceso-enviar"
                visible: !dialogo.imposible
                text: "Conectar"
                font.family: "Inter"; font.pixelSize: 13; font.weight: Font.DemiBold
                onClicked: dialogo._enviar()
                contentItem: Text { text: enviar.text; font: enviar.font; color: "#FFFFFF"; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                background: Rectangle { radius: 8; implicitWidth: 96; implicitHeight: 36; color: "#FA541C" }
            }
        }
    }
}
