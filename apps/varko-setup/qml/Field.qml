import QtQuick

// A labelled secret entry. It keeps no text: each key typed goes to the
// owner (typed, erased) and the entry shows one dot per character the owner
// reports in `length`. Return does nothing.
Column {
    id: field
    property string label
    property int length: 0
    property bool disabled: false
    readonly property bool focused: entry.activeFocus
    signal typed(string text)
    signal erased()
    width: parent ? parent.width : 0
    spacing: 6

    Text {
        text: field.label
        textFormat: Text.PlainText
        font: Theme.label4()
        color: Theme.text4
    }
    Rectangle {
        id: entry
        objectName: field.objectName + "Entry"
        width: parent.width
        height: 38
        radius: 6
        enabled: !field.disabled
        activeFocusOnTab: true
        color: field.disabled ? Theme.surfaceMuted : Theme.surface
        border.width: activeFocus ? 2 : 1
        border.color: activeFocus ? Theme.brand : Theme.borderStrong
        clip: true

        Text {
            id: dots
            x: Math.min(12, entry.width - 14 - width)
            anchors.verticalCenter: parent.verticalCenter
            text: "•".repeat(field.length)
            font: Theme.body4(15)
            color: Theme.text4
        }
        Rectangle {
            visible: entry.activeFocus
            x: dots.x + dots.width + 1
            anchors.verticalCenter: parent.verticalCenter
            width: 1
            height: 18
            color: Theme.text4
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.IBeamCursor
            onPressed: entry.forceActiveFocus(Qt.MouseFocusReason)
        }
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab)
                return
            event.accepted = true
            if (event.key === Qt.Key_Backspace) {
                field.erased()
                return
            }
            if (event.modifiers & (Qt.ControlModifier | Qt.MetaModifier))
                return
            const t = event.text
            if (t.length > 0 && t.charCodeAt(0) >= 32 && t.charCodeAt(0) !== 127)
                field.typed(t)
        }
    }
}
