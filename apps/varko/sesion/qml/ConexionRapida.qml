import QtQuick
import QtQuick.Controls

// The quick connect-by-ID field and its button.
Row {
    id: raiz
    property var modelo
    signal conectar(var displayId)
    spacing: 8

    function _conectar() {
        const id = modelo ? modelo.parsearId(campo.text) : 0
        if (id <= 0)
            return
        campo.text = ""
        campo.focus = false
        if (Window.window && Window.window.contentItem)
            Window.window.contentItem.forceActiveFocus()
        raiz.conectar(id)
    }

    TextField {
        id: campo
        objectName: "id-rapido"
        width: 168
        height: 34
        anchors.verticalCenter: parent.verticalCenter
        placeholderText: "ID rápido"
        font.family: "JetBrains Mono"
        font.pixelSize: 13
        maximumLength: 11
        inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
        validator: RegularExpressionValidator { regularExpression: /[0-9 .\-]*/ }
        leftPadding: 10
        color: "#1A1D20"
        placeholderTextColor: "#868E96"
        background: Rectangle {
            radius: 8
            color: "#F8F9FA"
            border.color: campo.activeFocus ? "#F5511B" : "#CBD2D9"
        }
        onAccepted: raiz._conectar()
    }

    Button {
        id: boton
        objectName: "id-rapido-conectar"
        height: 34
        anchors.verticalCenter: parent.verticalCenter
        enabled: modelo ? modelo.parsearId(campo.text) > 0 : false
        onClicked: raiz._conectar()
        contentItem: Row {
            spacing: 4
            Icono { nombre: "bolt"; tamano: 16; color: boton.enabled ? "#FFFFFF" : "#868E96"; anchors.verticalCenter: parent.verticalCenter }
            Text {
                text: "Conectar"
                font.family: "Inter"; font.pixelSize: 13; font.weight: Font.DemiBold
                color: boton.enabled ? "#FFFFFF" : "#868E96"
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        background: Rectangle { radius: 8; color: boton.enabled ? "#D63D00" : "#E9ECEF" }
    }
}
