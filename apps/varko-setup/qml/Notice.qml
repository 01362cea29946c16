import QtQuick

// A message band coloured by its tone: "neutral", "warn" or "error".
Rectangle {
    property string tone: "neutral"
    property string text
    width: parent ? parent.width : 0
    height: label.implicitHeight + 20
    radius: 8
    color: tone === "warn" ? Theme.warnBg : tone === "error" ? Theme.errorBg : Theme.surfaceMuted

    Text {
        id: label
        objectName: "noticeText"
        x: 12
        y: 10
        width: parent.width - 24
        text: parent.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: Theme.body4()
        lineHeight: 1.15
        color: parent.tone === "warn" ? Theme.warnInk : parent.tone === "error" ? Theme.errorText : Theme.text4
    }
}
