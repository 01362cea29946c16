import QtQuick
import QtQuick.Controls.Basic

// Step 3: this computer's pairing code, how long it lasts, and what to tell
// whoever adds the computer to an organisation.
Column {
    id: view
    required property QtObject m
    spacing: 16
    readonly property string state_: m.codeState

    Heading {
        step: "Paso 3 de 4  ·  Código"
        title: "Dale este código a quien te ayuda"
        sub: "varko ya está instalado. Falta agregar este equipo a una organización."
    }
    Card {
        Item {
            width: parent.width
            height: 24
            Trail {
                anchors.verticalCenter: parent.verticalCenter
                caption: "Código de este equipo"
            }
            Chip {
                objectName: "validity"
                anchors.right: parent.right
                visible: view.state_ === "shown"
                readonly property bool late: view.m.codeLeft <= 59
                caption: "Vence en " + view.m.countdownText(view.m.codeLeft)
                bg: late ? Theme.warnBg : Theme.surfaceMuted
                fg: late ? Theme.warnText : Theme.textSecondary
                dot: false
            }
        }
        Item {
            objectName: "codeArea"
            width: parent.width
            height: 64
            Text {
                objectName: "code"
                visible: view.state_ === "shown"
                anchors.verticalCenter: parent.verticalCenter
                text: view.m.codeText
                textFormat: Text.PlainText
                font: Theme.monoBold4(40)
                color: Theme.text4
            }
            Column {
                visible: view.state_ === "expired"
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    text: "Este código venció"
                    font: Theme.title4(18)
                    color: Theme.text4
                }
                Text {
                    text: "Los códigos duran 10 minutos."
                    font: Theme.body4()
                    color: Theme.textSecondary
                }
            }
            Text {
                visible: view.state_ === "failed"
                anchors.verticalCenter: parent.verticalCenter
                text: "No se pudo pedir el código"
                font: Theme.title4(18)
                color: Theme.text4
            }
            Text {
                visible: view.state_ === "asking"
                anchors.verticalCenter: parent.verticalCenter
                text: "Pidiendo el código…"
                font: Theme.title4(18)
                color: Theme.textMuted
            }
        }
        Divider {}
        Text {
            text: "Si te ayuda un técnico"
            font: Theme.label4()
            color: Theme.text4
        }
        Item { width: 1; height: 3 }
        Text {
            width: parent.width
            text: "Díctale el código y pregúntale cómo se llama su organización. La verás aquí antes de confirmar."
            wrapMode: Text.Wrap
            font: Theme.body4()
            color: Theme.textSecondary
        }
        Item { width: 1; height: 12 }
        Item {
            width: parent.width
            height: Math.max(adminLabel.implicitHeight, consoleLink.implicitHeight)
            Text {
                id: adminLabel
                anchors.verticalCenter: parent.verticalCenter
                text: "Si administras varko tú"
                font: Theme.label4()
                color: Theme.text4
            }
            Button {
                id: consoleLink
                objectName: "console"
                visible: view.m.hasConsole
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                flat: true
                hoverEnabled: false
                focusPolicy: Qt.TabFocus
                padding: 0
                Keys.onReturnPressed: (event) => { event.accepted = true }
                Keys.onEnterPressed: (event) => { event.accepted = true }
                background: Item {}
                contentItem: Text {
                    text: "Abrir la consola web"
                    font: Qt.font({ family: "Inter", weight: Font.DemiBold, pixelSize: 13, underline: true })
                    color: Theme.primaryHover
                }
                onClicked: view.m.openConsole()
            }
        }
        Item { width: 1; height: 3 }
        Text {
            width: parent.width
            text: "En la consola web, entra a «Agregar equipo» y escribe el código."
            wrapMode: Text.Wrap
            font: Theme.body4()
            color: Theme.text4
        }
        Item { width: 1; height: 14; visible: view.state_ === "shown" }
        Row {
            objectName: "waiting"
            visible: view.state_ === "shown"
            spacing: 8
            Rectangle {
                objectName: "waitingDot"
                anchors.verticalCenter: parent.verticalCenter
                width: 8
                height: 8
                radius: 4
                color: view.m.blinkOn ? Theme.brand : Theme.borderStrong
            }
            Text {
                text: "Esperando a que escriban el código…"
                font: Theme.body4()
                color: Theme.textMuted
            }
        }
    }
}
