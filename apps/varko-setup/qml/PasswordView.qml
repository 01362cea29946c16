import QtQuick

// Choosing the access password after accepting an organisation, or changing
// it on a computer that already belongs to one. The two fields type into the
// model; the frame's primary button checks and saves.
Column {
    id: view
    required property QtObject m
    spacing: 16
    readonly property bool change: m.screen === "changePassword" || m.screen === "working"

    Heading {
        step: view.change
              ? "Este equipo" + (view.m.deviceId !== "" ? "  ·  ID " + view.m.deviceId : "")
              : "Paso 4 de 4  ·  Contraseña  ·  " + view.m.shown(view.m.claimOrgName, 26)
        title: view.change ? "Cambia la contraseña de acceso" : "Elige la contraseña de acceso"
        sub: view.change
             ? "Se pedirá a quien entre a este equipo a distancia. Quien tenga la anterior ya no podrá entrar."
             : "Se pedirá a quien entre a este equipo a distancia. No es tu contraseña de Linux."
    }
    Card {
        Field {
            objectName: "password"
            label: "Contraseña de acceso (8 caracteres o más)"
            length: view.m.passwordLength
            disabled: view.m.busy
            onTyped: (text) => view.m.type(0, text)
            onErased: view.m.erase(0)
        }
        Item { width: 1; height: 14 }
        Field {
            objectName: "repeatPassword"
            label: "Escríbela otra vez"
            length: view.m.repeatPasswordLength
            disabled: view.m.busy
            onTyped: (text) => view.m.type(1, text)
            onErased: view.m.erase(1)
        }
        Item { width: 1; height: 14 }
        Text {
            width: parent.width
            text: "Tendrás que dársela a quien vaya a entrar. Quien la sepa podrá usar este equipo."
            wrapMode: Text.Wrap
            font: Theme.body4()
            color: Theme.textMuted
        }
    }
}
