import QtQuick

// Step 2: whether the screen can be seen (X11) and the keyboard and mouse
// used (XTest), as the agent last reported.
Column {
    id: view
    required property QtObject m
    spacing: 16

    component PermissionRow: Item {
        id: row
        property string title
        property string explanation
        property bool granted
        width: parent ? parent.width : 0
        height: Math.max(texts.implicitHeight, chip.height)
        Column {
            id: texts
            width: parent.width - chip.width - 16
            spacing: 3
            Text {
                text: row.title
                textFormat: Text.PlainText
                font: Theme.label4()
                color: Theme.text4
            }
            Text {
                width: parent.width
                text: row.explanation
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.body4()
                color: Theme.textSecondary
            }
        }
        Chip {
            id: chip
            objectName: row.objectName + "Chip"
            anchors.right: parent.right
            caption: row.granted ? "Activado" : "Falta"
            bg: row.granted ? Theme.onlineBg : Theme.warnBg
            fg: row.granted ? Theme.onlineText : Theme.warnText
            dot: true
        }
    }

    Heading {
        step: "Paso 2 de 4  ·  Permisos"
        title: "Dale a varko dos permisos"
        sub: "varko ve la pantalla con X11 y usa el teclado y el ratón con XTest. Aquí compruebas que los dos funcionan."
    }
    Card {
        PermissionRow {
            objectName: "screenRow"
            title: "Ver la pantalla (X11)"
            explanation: "Para que quien entre vea la pantalla de este equipo."
            granted: view.m.screenGranted
        }
        Divider {}
        PermissionRow {
            objectName: "inputRow"
            title: "Teclado y ratón (XTest)"
            explanation: "Para que quien entre pueda usar el teclado y el ratón."
            granted: view.m.inputGranted
        }
        Divider {}
        Text {
            width: parent.width
            text: "Si alguno falta, cierra la sesión y vuelve a entrar eligiendo una sesión X11 (no Wayland). Luego vuelve aquí y pulsa «Ya los activé»."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.body4()
            color: Theme.textSecondary
        }
    }
}
