import QtQuick

// Step 4: who entered the code, to accept or reject before anything is added.
Column {
    id: view
    required property QtObject m
    spacing: 16

    Heading {
        step: "Paso 4 de 4  ·  Confirmar"
        title: "¿Conoces a quien pide entrar?"
        sub: "Alguien escribió el código de este equipo."
    }
    Card {
        Trail { caption: "Quiere agregar este equipo" }
        Item { width: 1; height: 6 }
        Text {
            objectName: "orgName"
            width: parent.width
            text: view.m.claimOrgName
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font: Theme.title4(20)
            color: Theme.text4
        }
        Item { width: 1; height: 14 }
        Trail { caption: "Lo pide" }
        Item { width: 1; height: 4 }
        Text {
            objectName: "by"
            width: parent.width
            text: view.m.claimBy
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font: Theme.mono4(13)
            color: Theme.text4
        }
        Divider {}
        Text {
            width: parent.width
            text: "Si aceptas, las personas de esta organización podrán ver y usar este equipo a distancia, aunque no haya nadie delante."
            wrapMode: Text.Wrap
            font: Theme.body4()
            color: Theme.text4
        }
    }
}
