import QtQuick
import QtQuick.Controls

// The card that follows a file send over the top of the remote picture.
Rectangle {
    id: tarjeta
    property var pantalla
    readonly property int fase: pantalla ? pantalla.envioFase : -1   // 0 sending, 1 done, 2 failed
    visible: pantalla && pantalla.hayEnvio
    width: Math.min(420, parent ? parent.width - 32 : 420)
    height: fila.implicitHeight + 24
    radius: 12
    color: "#FCFCFD"
    border.color: "#E2E5E9"
    Accessible.role: Accessible.AlertMessage
    Accessible.name: "Envío de archivo"

    // A soft shadow below the card.
    Rectangle {
        z: -1
        anchors.fill: parent
        anchors.topMargin: 3
        anchors.leftMargin: -1
        anchors.rightMargin: -1
        anchors.bottomMargin: -4
        radius: 13
        color: "#33000000"
    }

    Row {
        id: fila
        x: 14; y: 12
        width: parent.width - 28
        spacing: 12
        Icono {
            anchors.verticalCenter: parent.verticalCenter
            nombre: tarjeta.fase === 1 ? "check_circle" : tarjeta.fase === 2 ? "error_outline" : "upload_file"
            tamano: 24
            color: tarjeta.fase === 1 ? "#059669" : tarjeta.fase === 2 ? "#B91C1C" : "#667085"
        }
        Column {
            width: fila.width - 24 - 12 - accion.width - 12
            spacing: 6
            anchors.verticalCenter: parent.verticalCenter
            Text {
                objectName: "envio-nombre"
                width: parent.width
                text: tarjeta.pantalla ? tarjeta.pantalla.envioNombre : ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: "Inter"; font.pixelSize: 13; font.weight: Font.Bold
                color: "#1A1D20"
            }
            ProgressBar {
                id: barra
                objectName: "envio-barra"
                visible: tarjeta.fase === 0
                width: parent.width
                height: 4
                from: 0; to: 1
                readonly property real fraccion: tarjeta.pantalla ? tarjeta.pantalla.envioFraccion : -1
                indeterminate: fraccion < 0
                value: Math.max(0, fraccion)
                background: Rectangle { implicitHeight: 4; radius: 2; color: "#FFE4D9" }
                contentItem: Item {
                    implicitHeight: 4
                    clip: true
                    Rectangle {
                        visible: !barra.indeterminate
                        width: barra.visualPosition * parent.width
                        height: parent.height; radius: 2; color: "#FA541C"
                    }
                    Rectangle {
                        id: corredor
                        visible: barra.indeterminate
                        width: parent.width * 0.3
                        height: parent.height; radius: 2; color: "#FA541C"
                        NumberAnimation on x {
                            running: barra.indeterminate && barra.visible && tarjeta.visible
                            from: -corredor.width; to: barra.width
                            duration: 1200; loops: Animation.Infinite
                        }
                    }
                }
            }
            Text {
                objectName: "envio-detalle"
                width: parent.width
                text: tarjeta.pantalla ? tarjeta.pantalla.envioDetalle : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                // Digits of equal width, so the figures do not jump while they grow.
                font.family: "JetBrains Mono"; font.pixelSize: 12
                color: tarjeta.fase === 2 ? "#B91C1C" : "#495057"
            }
        }
        Item {
            id: accion
            width: tarjeta.fase === 0 ? cancelar.implicitWidth : 28
            height: 28
            anchors.verticalCenter: parent.verticalCenter
            Button {
                id: cancelar
                objectName: "envio-cancelar"
                visible: tarjeta.fase === 0
                anchors.verticalCenter: parent.verticalCenter
                enabled: !(tarjeta.pantalla && tarjeta.pantalla.envioCancelando)
                flat: true
                onClicked: tarjeta.pantalla.cancelarEnvio()
                contentItem: Text {
                    text: "Cancelar"
                    font.family: "Inter"; font.pixelSize: 13; font.weight: Font.DemiBold
                    color: cancelar.enabled ? "#D63D00" : "#ADB5BD"
                }
                background: Item {}
            }
            ToolButton {
                id: cerrar
                objectName: "envio-cerrar"
                visible: tarjeta.fase === 1 || tarjeta.fase === 2
                anchors.fill: parent
                ToolTip.visible: hovered
                ToolTip.text: "Cerrar"
                onClicked: tarjeta.pantalla.cerrarEnvio()
                contentItem: Icono { nombre: "close"; tamano: 18; color: "#495057" }
                background: Item {}
            }
        }
    }
}
