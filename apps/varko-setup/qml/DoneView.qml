import QtQuick

// The computer has been added to the organisation.
Column {
    id: view
    required property QtObject m
    spacing: 18
    visible: m.hasDone

    Column {
        width: parent.width
        spacing: 10
        topPadding: 6
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 60
            height: 60
            radius: 30
            color: Theme.onlineBg
            Text {
                anchors.centerIn: parent
                text: "✓"
                font: Theme.title4(30)
                color: Theme.ok4
            }
        }
        Text {
            objectName: "doneTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "Listo: este equipo ya está en " + view.m.doneOrgName
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.title4()
            color: Theme.text4
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "No tienes que hacer nada más."
            font: Theme.body4()
            color: Theme.textSecondary
        }
    }
    Card {
        Item {
            width: parent.width
            height: 24
            Trail {
                anchors.verticalCenter: parent.verticalCenter
                caption: "ID del equipo"
            }
            Chip {
                objectName: "onlineChip"
                anchors.right: parent.right
                caption: view.m.doneOnline ? "En línea" : "Conectando"
                bg: view.m.doneOnline ? Theme.onlineBg : Theme.warnBg
                fg: view.m.doneOnline ? Theme.onlineText : Theme.warnText
                dot: true
            }
        }
        Text {
            objectName: "doneId"
            topPadding: 10
            bottomPadding: 12
            text: view.m.doneId !== "" ? view.m.doneId : "Aún sin ID"
            textFormat: Text.PlainText
            font: Theme.monoBold4(34)
            color: Theme.text4
        }
        Divider { above: 0 }
        Text {
            width: parent.width
            text: "Quien administra " + view.m.doneOrgName + " ya ve este equipo en su lista y entra con la contraseña que elegiste. Déjalo encendido y con internet."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.body4()
            color: Theme.textSecondary
        }
    }
}
