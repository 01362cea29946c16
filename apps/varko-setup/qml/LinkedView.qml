import QtQuick

// The home screen of a computer where varko is installed and enrolled.
Column {
    id: view
    required property QtObject m
    spacing: 16
    readonly property bool both: m.screenGranted && m.inputGranted

    Heading {
        step: "Este equipo" + (view.m.deviceId !== "" ? "  ·  ID " + view.m.deviceId : "")
        title: "varko ya está en este equipo"
        sub: "Pertenece a una organización. Puedes ponerlo al día o cambiar la contraseña de acceso."
    }
    Card {
        Item {
            width: parent.width
            height: Math.max(texts.implicitHeight, change.height)
            Column {
                id: texts
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - change.width - 16
                spacing: 3
                Text {
                    text: "Contraseña de acceso"
                    font: Theme.label4()
                    color: Theme.text4
                }
                Text {
                    width: parent.width
                    text: "La que debe escribir quien entra a distancia."
                    wrapMode: Text.Wrap
                    font: Theme.body4()
                    color: Theme.textMuted
                }
            }
            SecondaryButton {
                id: change
                objectName: "changePassword"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: 110
                text: "Cambiar…"
                enabled: !view.m.busy
                onClicked: view.m.changePassword()
            }
        }
        Divider {}
        Item {
            width: parent.width
            height: 24
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Permisos de X11"
                font: Theme.label4()
                color: Theme.text4
            }
            Chip {
                objectName: "permissionsChip"
                anchors.right: parent.right
                caption: view.both ? "Activados" : "Faltan"
                bg: view.both ? Theme.onlineBg : Theme.warnBg
                fg: view.both ? Theme.onlineText : Theme.warnText
                dot: true
            }
        }
    }
}
