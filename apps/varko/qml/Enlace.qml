import QtQuick

// A small text link.
Text {
    id: enlace
    signal pulsado()
    height: 32
    textFormat: Text.PlainText
    verticalAlignment: Text.AlignVCenter
    color: Tema.acento2
    font.family: Tema.cuerpo
    font.weight: Font.DemiBold
    font.pixelSize: 13
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: enlace.pulsado()
    }
}
