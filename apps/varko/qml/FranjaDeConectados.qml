import QtQuick
import QtQuick.Controls

// The sessions connected to this computer, one orange alert row each, with
// the way to end it; nothing (zero height) when there are none.
Column {
    id: franja
    property var modelo
    width: parent ? parent.width : 0

    Repeater {
        model: franja.modelo ? franja.modelo.filas : []
        delegate: Rectangle {
            objectName: modelData.clave
            width: franja.width
            height: Math.max(texto.implicitHeight, boton.visible ? boton.height : 0) + 20
            color: "#FFF2ED"
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: "#FDBA74" }
            Icono {
                id: icono
                x: 16
                y: 10 + (texto.lineCount > 1 ? 0 : (parent.height - 20 - height) / 2)
                nombre: modelData.icono
                tamano: 18
                color: "#AB2F00"
            }
            Text {
                id: texto
                x: 44
                width: parent.width - x - (boton.visible ? boton.width + 24 : 16)
                anchors.verticalCenter: parent.verticalCenter
                anchors.verticalCenterOffset: -0.5
                text: modelData.texto
                textFormat: Text.StyledText
                wrapMode: Text.Wrap
                maximumLineCount: modelData.lineas
                elide: Text.ElideRight
                color: "#AB2F00"
                font.family: Tema.cuerpo
                font.pixelSize: 13
                lineHeight: 1.15
            }
            Button {
                id: boton
                objectName: modelData.claveBoton
                visible: modelData.boton !== ""
                readonly property bool rojo: modelData.boton === "desconectar" || modelData.boton === "desconectando"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                height: 32
                leftPadding: 14
                rightPadding: 14
                enabled: modelData.boton !== "desconectando"
                text: modelData.textoBoton
                font.family: Tema.cuerpo
                font.weight: Font.DemiBold
                font.pixelSize: 13
                onClicked: {
                    if (modelData.boton === "configurar") franja.modelo.configurarAgente()
                    else if (modelData.clave.startsWith("conectado-agente-")) franja.modelo.desconectarDelAgente(modelData.sid)
                    else franja.modelo.desconectar(modelData.sid)
                }
                contentItem: Text {
                    text: boton.text
                    font: boton.font
                    color: boton.rojo ? "white" : "#AB2F00"
                    opacity: boton.enabled ? 1 : 0.7
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 6
                    color: boton.rojo ? "#B91C1C" : "transparent"
                    opacity: boton.enabled ? 1 : 0.6
                    border.width: boton.rojo ? 0 : 1
                    border.color: "#AB2F00"
                }
            }
        }
    }
}
