import QtQuick

// The organisation's four figures, in equal cards.
Row {
    id: fila
    objectName: "equipos-indicadores"
    property var resumen: ({})
    spacing: 16
    height: 86
    readonly property real anchoTarjeta: (width - 3 * spacing) / 4
    readonly property var tarjetas: [
        { clave: "total", etiqueta: "TOTAL EQUIPOS", icono: "devices", acento: "#D63D00", fondo: "#FFF2ED", valor: "#1A1D20" },
        { clave: "enLinea", etiqueta: "EN LÍNEA AHORA", icono: "wifi_tethering", acento: "#047857", fondo: "#ECFDF5", valor: "#047857" },
        { clave: "desatendidos", etiqueta: "ACCESO DESATENDIDO", icono: "key", acento: "#1D4ED8", fondo: "#EFF6FF", valor: "#1A1D20" },
        { clave: "sesiones", etiqueta: "SESIONES EN CURSO", icono: "cast_connected", acento: "#D63D00", fondo: "#FFF2ED", valor: "#1A1D20" }
    ]
    Repeater {
        model: fila.tarjetas
        delegate: Rectangle {
            objectName: "indicador-" + modelData.clave
            width: fila.anchoTarjeta
            height: fila.height
            radius: 8
            color: "white"
            border.color: Tema.borde
            Text {
                x: 14; y: 12
                width: parent.width - 28
                text: modelData.etiqueta
                // One line: a narrow card draws it smaller rather than cut.
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 9
                color: Tema.gris
                font.family: Tema.cuerpo
                font.weight: Font.DemiBold
                font.pixelSize: 11
                font.letterSpacing: 0.44
            }
            Text {
                objectName: "indicador-valor-" + modelData.clave
                x: 14
                y: 34
                width: parent.width - 28 - 40 - 8
                height: 40
                verticalAlignment: Text.AlignVCenter
                text: fila.resumen && fila.resumen[modelData.clave] !== undefined ? fila.resumen[modelData.clave] : "—"
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: modelData.valor
                font.family: Tema.titulos
                font.weight: Font.ExtraBold
                font.pixelSize: 24
            }
            Rectangle {
                anchors.right: parent.right
                anchors.rightMargin: 14
                y: 34
                width: 40; height: 40; radius: 8
                color: modelData.fondo
                border.color: "#33" + modelData.acento.substring(1)
                Icono { anchors.centerIn: parent; nombre: modelData.icono; tamano: 20; color: modelData.acento }
            }
        }
    }
}
