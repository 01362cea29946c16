import QtQuick

// The whole content of the installer's window: the header, the progress
// strip, the current screen, the notice and the button bar. Everything is
// read from the model `m`; the buttons call its primary() and secondary().
Rectangle {
    id: root
    required property QtObject m
    // The logo's file; the product word stands in while it does not load.
    property url logo
    width: 520
    height: 660
    color: Theme.background4

    readonly property string screen: m.screen

    Rectangle {
        id: header
        width: parent.width
        height: 64
        color: Theme.surface

        Image {
            id: logoImage
            objectName: "logo"
            x: 24
            anchors.verticalCenter: parent.verticalCenter
            height: 24
            source: root.logo
            cache: false
            fillMode: Image.PreserveAspectFit
            smooth: true
            mipmap: true
            visible: status === Image.Ready
        }
        Text {
            objectName: "productWord"
            x: 24
            anchors.verticalCenter: parent.verticalCenter
            visible: logoImage.status === Image.Error || logoImage.status === Image.Null
            text: "varko"
            font: Theme.title4(20)
            color: Theme.text4
        }
        Trail {
            objectName: "headerTrail"
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            caption: "Instalador para Linux"
            color: Theme.textMuted
        }
    }

    Item {
        id: strip
        objectName: "strip"
        y: header.height
        width: parent.width
        height: 3
        clip: true
        Rectangle {
            y: 1
            width: parent.width
            height: 1
            color: Theme.border4
        }
        Rectangle {
            objectName: "sweep"
            visible: root.m.busy
            width: 140
            height: 3
            x: (root.m.elapsed * 330) % 660 - 140
            color: Theme.brand
        }
    }

    Item {
        id: content
        x: 24
        y: strip.y + strip.height + 20
        width: parent.width - 48
        height: parent.height - y - 20

        Column {
            id: top
            width: parent.width
            spacing: 14

            Loader {
                id: screenView
                objectName: "screenView"
                width: parent.width
                sourceComponent: {
                    switch (root.screen) {
                    case "welcome":
                    case "installing": return welcome
                    case "permissions": return permissions
                    case "code":
                    case "rejecting": return codeView
                    case "who": return who
                    case "password":
                    case "joining":
                    case "changePassword": return password
                    case "done": return done
                    case "linked": return linked
                    case "working": return root.m.updating ? linked : password
                    }
                    return null
                }
            }
            Notice {
                objectName: "notice"
                visible: root.m.messageTone !== ""
                tone: root.m.messageTone
                text: root.m.messageText
            }
        }

        Item {
            id: bar
            width: parent.width
            height: 34
            anchors.bottom: parent.bottom

            Text {
                objectName: "countdown"
                anchors.verticalCenter: parent.verticalCenter
                visible: root.screen === "done" && root.m.countdown >= 1
                text: "Esta ventana se cierra sola en " + root.m.countdown + " s."
                font: Theme.body4()
                color: Theme.textMuted
            }
            Row {
                anchors.right: parent.right
                spacing: 10
                SecondaryButton {
                    objectName: "secondary"
                    visible: root.m.hasSecondary
                    text: root.m.secondaryLabel
                    enabled: !root.m.busy
                    onClicked: root.m.secondary()
                }
                PrimaryButton {
                    objectName: "primary"
                    text: root.m.primaryLabel
                    enabled: !root.m.primaryDisabled
                    onClicked: root.m.primary()
                }
            }
        }
    }

    Component { id: welcome; WelcomeView { m: root.m } }
    Component { id: permissions; PermissionsView { m: root.m } }
    Component { id: codeView; CodeView { m: root.m } }
    Component { id: who; WhoView { m: root.m } }
    Component { id: password; PasswordView { m: root.m } }
    Component { id: linked; LinkedView { m: root.m } }
    Component { id: done; DoneView { m: root.m } }
}
