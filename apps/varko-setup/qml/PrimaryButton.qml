import QtQuick
import QtQuick.Controls.Basic

// The frame's primary button: orange, 184 wide. Reached with Tab and pressed
// with Space; Return presses nothing.
Button {
    id: b
    implicitWidth: 184
    implicitHeight: 34
    hoverEnabled: false
    focusPolicy: Qt.TabFocus
    padding: 0
    Keys.onReturnPressed: (event) => { event.accepted = true }
    Keys.onEnterPressed: (event) => { event.accepted = true }
    background: Rectangle {
        radius: 6
        color: !b.enabled ? Theme.border4 : b.down ? Theme.primaryHover : Theme.primary4
        border.width: b.visualFocus ? 2 : 0
        border.color: Theme.primaryHover
    }
    contentItem: Text {
        text: b.text
        textFormat: Text.PlainText
        font: Theme.label4()
        color: b.enabled ? Theme.white : Theme.textMuted
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
