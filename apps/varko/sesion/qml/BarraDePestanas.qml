import QtQuick
import QtQuick.Controls

// The bar of tabs: a strip on wide windows, a drop-down selector on narrow
// ones (which takes no room while there is no session tab).
Rectangle {
    id: barra
    objectName: "barra-de-pestanas"
    property var modelo
    property bool compacto: false
    signal cerrar(var pestana)
    signal conectar(var displayId)

    readonly property int _n: modelo ? modelo.cuantas : 0
    readonly property var _actual: modelo ? modelo.actual : null
    color: "#FFFFFF"
    implicitHeight: compacto ? (_n === 0 ? 0 : 44) : 56
    height: implicitHeight
    visible: height > 0
    clip: true

    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: "#E2E5E9" }

    // ---- strip form
    Row {
        id: franja
        visible: !barra.compacto
        anchors.fill: parent
        anchors.bottomMargin: 1
        Item { width: 16; height: 1 }
        ConexionRapida {
            id: rapida
            modelo: barra.modelo
            anchors.verticalCenter: parent.verticalCenter
            onConectar: (id) => barra.conectar(id)
        }
        Item { width: 16; height: 1 }
        Rectangle { width: 1; height: parent.height; color: "#E2E5E9" }

        Flickable {
            id: desliz
            width: franja.width - x
            height: parent.height
            contentWidth: fila.width
            contentHeight: height
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            // The larger of the room left and 112 px per tab plus 200.
            readonly property real anchoFila: Math.max(width, 112 * barra._n + 200)
            readonly property real cuota: barra._n > 0 ? (anchoFila - inicio.width) / barra._n : 248
            readonly property real maximo: Math.max(112, Math.min(248, cuota))

            // The selected tab, scrolled into view once laid out: first its end, then its start.
            property var objetivo: null
            function mostrar(item) {
                objetivo = item
                Qt.callLater(ajustar)
            }
            function ajustar() {
                if (!objetivo)
                    return
                fila.forceLayout()
                const fin = objetivo.x + objetivo.width
                if (fin > contentX + width) contentX = Math.max(0, Math.min(fin - width, contentWidth - width))
                if (objetivo.x < contentX) contentX = objetivo.x
            }
            onContentWidthChanged: Qt.callLater(ajustar)
            onWidthChanged: Qt.callLater(ajustar)

            Row {
                id: fila
                height: parent.height
                Lengueta {
                    id: inicio
                    objectName: "pestana-inicio"
                    seleccionada: barra._actual === null
                    Accessible.name: "Mi espacio"
                    onPulsada: barra.modelo.enfocar(null)
                    onSeleccionadaChanged: if (seleccionada) desliz.mostrar(this)
                    contenido: Row {
                        spacing: 8
                        Icono { nombre: "home"; color: "#495057"; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            text: "Mi espacio"
                            font.family: "Inter"; font.pixelSize: 13; font.weight: Font.DemiBold
                            color: "#1A1D20"
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
                Repeater {
                    model: barra.modelo
                    delegate: Lengueta {
                        id: lengueta
                        required property var pestana
                        objectName: "pestana-" + pestana.displayId
                        readonly property bool conFase: desliz.maximo >= 176
                        // Dot, name, phase label and close button, 8 px apart, 12 px of padding each side.
                        readonly property real fijo: 8 + 8 + 8 + 20 + (conFase ? faseTab.implicitWidth + 8 : 0)
                        width: Math.max(112, Math.min(desliz.maximo, nombreTab.implicitWidth + fijo + 24))
                        seleccionada: barra._actual === pestana
                        Accessible.name: pestana.nombre + ", " + pestana.etiqueta
                        onPulsada: barra.modelo.enfocar(pestana)
                        onSeleccionadaChanged: if (seleccionada) desliz.mostrar(this)
                        Component.onCompleted: if (seleccionada) desliz.mostrar(this)
                        ToolTip.visible: lengueta.raton.containsMouse
                        ToolTip.delay: 600
                        ToolTip.text: pestana.nombre + " · ID " + pestana.displayIdFormateado + "\n" + pestana.descripcion
                        contenido: Item {
                            id: contenidoTab
                            width: lengueta.width - 24
                            height: 20
                            Row {
                                id: filaTab
                                spacing: 8
                                width: parent.width
                                anchors.verticalCenter: parent.verticalCenter
                                Rectangle { width: 8; height: 8; radius: 4; color: pestana.color; anchors.verticalCenter: parent.verticalCenter }
                                Text {
                                    id: nombreTab
                                    text: pestana.nombre
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                    width: Math.max(0, Math.min(implicitWidth, contenidoTab.width - lengueta.fijo))
                                    font.family: "Inter"; font.pixelSize: 13; font.weight: Font.DemiBold
                                    color: "#1A1D20"
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                Text {
                                    id: faseTab
                                    objectName: "pestana-estado-" + pestana.displayId
                                    visible: lengueta.conFase
                                    text: pestana.etiqueta
                                    font.family: "Inter"; font.pixelSize: 11
                                    color: pestana.terminada ? "#DC2626" : "#868E96"
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                ToolButton {
                                    id: cierre
                                    objectName: "cerrar-pestana-" + pestana.displayId
                                    width: 20; height: 20
                                    anchors.verticalCenter: parent.verticalCenter
                                    ToolTip.visible: hovered
                                    ToolTip.text: "Cerrar conexión"
                                    onClicked: barra.cerrar(lengueta.pestana)
                                    contentItem: Icono { nombre: "close"; tamano: 14; color: "#495057" }
                                    background: Rectangle { radius: 4; color: cierre.hovered ? "#E9ECEF" : "transparent" }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    // ---- selector form
    Item {
        visible: barra.compacto && barra._n > 0
        anchors.fill: parent
        anchors.bottomMargin: 1
        Button {
            id: selector
            objectName: "pestanas-selector"
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            height: 34
            ToolTip.visible: hovered
            ToolTip.text: "Cambiar de pestaña"
            onClicked: menu.open()
            background: Rectangle { radius: 8; color: selector.hovered ? "#F1F3F5" : "transparent" }
            contentItem: Row {
                spacing: 8
                Icono { visible: barra._actual === null; nombre: "home"; color: "#495057"; anchors.verticalCenter: parent.verticalCenter }
                Rectangle {
                    visible: barra._actual !== null
                    width: 8; height: 8; radius: 4
                    color: barra._actual ? barra._actual.color : "transparent"
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: barra._actual ? barra._actual.nombre : "Mi espacio"
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    width: Math.min(implicitWidth, 260)
                    font.family: "Inter"; font.pixelSize: 13; font.weight: Font.DemiBold
                    color: "#1A1D20"
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    visible: barra._actual !== null
                    text: barra._actual ? barra._actual.etiqueta : ""
                    font.family: "Inter"; font.pixelSize: 11
                    color: barra._actual && barra._actual.terminada ? "#DC2626" : "#868E96"
                    anchors.verticalCenter: parent.verticalCenter
                }
                Icono { nombre: "arrow_drop_down"; color: "#495057"; anchors.verticalCenter: parent.verticalCenter }
            }
            Menu {
                id: menu
                y: selector.height
                MenuItem {
                    text: "Mi espacio"
                    font.family: "Inter"; font.bold: barra._actual === null
                    checkable: true; checked: barra._actual === null
                    icon.name: ""
                    onTriggered: barra.modelo.irA(0)
                }
                Repeater {
                    model: barra.modelo
                    delegate: MenuItem {
                        required property var pestana
                        required property int index
                        text: pestana.nombre + "  ·  " + pestana.etiqueta
                        font.family: "Inter"; font.bold: barra._actual === pestana
                        checkable: true; checked: barra._actual === pestana
                        onTriggered: barra.modelo.irA(index + 1)
                    }
                    onItemAdded: (i, item) => menu.insertItem(i + 1, item)
                    onItemRemoved: (i, item) => menu.removeItem(item)
                }
            }
        }
        ToolButton {
            id: cierreCompacto
            visible: barra._actual !== null
            objectName: barra._actual ? "cerrar-pestana-" + barra._actual.displayId : "cerrar-pestana"
            anchors.left: selector.right
            anchors.leftMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            width: 28; height: 28
            ToolTip.visible: hovered
            ToolTip.text: "Cerrar conexión"
            onClicked: barra.cerrar(barra._actual)
            contentItem: Icono { nombre: "close"; tamano: 16; color: "#495057" }
            background: Rectangle { radius: 4; color: cierreCompacto.hovered ? "#E9ECEF" : "transparent" }
        }
        Text {
            objectName: "pestanas-cuenta"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: barra._n === 1 ? "1 conexión" : barra._n + " conexiones"
            font.family: "Inter"; font.pixelSize: 12
            color: "#667085"
        }
    }

    // The look shared by the home and the session tabs.
    component Lengueta: Rectangle {
        id: l
        property bool seleccionada: false
        property alias contenido: hueco.data
        property alias raton: area
        signal pulsada()
        height: parent ? parent.height : 55
        width: Math.max(hueco.childrenRect.width + 24, 0)
        color: seleccionada ? "#FFFFFF" : (area.containsMouse ? "#F1F3F5" : "transparent")
        Accessible.role: Accessible.PageTab
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            onClicked: l.pulsada()
        }
        Item {
            id: hueco
            x: 12
            width: l.width - 24
            height: 20
            anchors.verticalCenter: parent.verticalCenter
        }
        Rectangle { visible: l.seleccionada; anchors.bottom: parent.bottom; width: parent.width; height: 2; color: "#FA541C" }
        Rectangle { anchors.right: parent.right; width: 1; height: parent.height; color: "#E2E5E9" }
    }
}
