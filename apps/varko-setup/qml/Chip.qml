import QtQuick

// A small status pill: an optional dot and a caption.
Rectangle {
    id: chip
    property string caption
    property color bg
    property color fg
    property bool dot: false
    implicitWidth: row.implicitWidth + 20
    width: implicitWidth
    height: 24
    radius: height / 2
    color: bg

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Rectangle {
            objectName: "dot"
            visible: chip.dot
            width: 6
            height: 6
            radius: 3
            color: chip.fg
            anchors.verticalCenter: parent.verticalCenter
        }
        Trail {
            objectName: "chipText"
            caption: chip.caption
            color: chip.fg
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
