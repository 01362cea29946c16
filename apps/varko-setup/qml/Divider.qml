import QtQuick

// A hairline across its column, with room above and below.
Item {
    property int above: 12
    property int below: 12
    width: parent ? parent.width : 0
    height: above + 1 + below
    Rectangle {
        y: parent.above
        width: parent.width
        height: 1
        color: Theme.border4
    }
}
