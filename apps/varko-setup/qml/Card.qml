import QtQuick

// A framed panel; its children stack in one column.
Rectangle {
    default property alias content: column.data
    property int inset: 16
    width: parent ? parent.width : 0
    height: column.implicitHeight + 2 * inset
    color: Theme.surface
    radius: 10
    border.width: 1
    border.color: Theme.border4

    Column {
        id: column
        x: parent.inset
        y: parent.inset
        width: parent.width - 2 * parent.inset
    }
}
