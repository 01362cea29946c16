import QtQuick

// Step 1: what installing does, in four points. While the installation runs
// the first point is the one in progress.
Column {
    id: view
    required property QtObject m
    spacing: 16

    readonly property var points: [
        "Se instala el programa. Tarda menos de un minuto.",
        "varko comprueba dos permisos, para que se pueda ver la pantalla y usar el teclado.",
        "Aparece aquí un código de 8 números para tu técnico o para quien administra varko en tu empresa.",
        "Tú confirmas aquí quién puede entrar y eliges una contraseña."
    ]

    Heading {
        step: "Paso 1 de 4  ·  Instalar"
        title: "Instalar varko en este equipo"
        sub: "varko permite que tu técnico o tu empresa usen este equipo a distancia, aunque no haya nadie delante."
    }
    Card {
        Trail { caption: "Qué va a pasar" }
        Item { width: 1; height: 12 }
        Repeater {
            model: view.points
            delegate: Column {
                id: point
                required property int index
                required property string modelData
                width: parent.width
                Row {
                    width: parent.width
                    spacing: 14
                    Rectangle {
                        objectName: "badge" + point.index
                        readonly property bool lit: view.m.screen === "installing" && point.index === 0
                        width: 26
                        height: 26
                        radius: 13
                        color: lit ? Theme.primary4 : Theme.brandSubtle
                        Text {
                            anchors.centerIn: parent
                            text: point.index + 1
                            font: Theme.label4()
                            color: parent.lit ? Theme.white : Theme.primaryHover
                        }
                    }
                    Text {
                        topPadding: 4
                        width: parent.width - 26 - 14
                        text: point.modelData
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: Theme.body4()
                        color: Theme.text4
                    }
                }
                Item { width: 1; height: point.index < 3 ? 10 : 0 }
            }
        }
        Divider {}
        Text {
            width: parent.width
            text: "Nadie puede entrar a este equipo hasta que lo confirmes en esta ventana."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.label4()
            color: Theme.text4
        }
    }
}
