import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Varko 1.0

Window {
    id: ventana
    objectName: "ventana"
    title: "varko"
    color: "#FFFFFF"
    minimumWidth: 1040
    minimumHeight: 700

    // The texture the video item shows (0: none).
    property alias textura: video.textura

    VideoItem {
        id: video
        objectName: "video"
        anchors.fill: parent
    }
}
