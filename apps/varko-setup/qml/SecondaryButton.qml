import QtQuick
import QtQuick.Controls.Basic

// A framed white button, 134 wide unless a screen asks otherwise. Reached
// with Tab and pressed with Space; Return presses nothing.
Button {
    id: b
    implicitWidth: 134
    implicitHeight: 34
    hoverEnabled: false
    focusPolicy: Qt.TabFocus
    padding: 0
    Keys.onReturnPressed: (event) => { event.accepted = true }
    Keys.onEnterPressed: (event) => { event.accepted = true }
    background: Rectangle {
        radius: 6
        color: b.down ? Theme.surfaceMuted : Theme.surface
        border.width: b.visualFocus ? 2 : 1
        border.color: b.visualFocus ? Theme.brand : Theme.borderStrong
    }
    contentItem: Text {
        text: b.text
        textFormat: Text.PlainText
        font: Theme.label4()
        color: b.enabled ? Theme.text4 : Theme.textMuted
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
