import QtQuick

// An error text in a pale red box.
Rectangle {
    property string texto
    implicitHeight: fila.implicitHeight + 20
    radius: 6
    color: "#FEF2F2"
    Row {
        id: fila
        x: 12
        y: 10
        width: parent.width - 24
        spacing: 8
        Icono { nombre: "error_outline"; color: Tema.error; tamano: 18 }
        Text {
            objectName: "login-error"
            width: fila.width - 26
            text: texto
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Tema.error
            font.family: Tema.cuerpo
            font.pixelSize: 13
            lineHeightMode: Text.FixedHeight
            lineHeight: 18
        }
    }
}
