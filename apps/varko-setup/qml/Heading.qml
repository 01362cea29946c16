import QtQuick

// A screen's step line, title and subtitle.
Column {
    property string step
    property string title
    property string sub
    width: parent ? parent.width : 0
    spacing: 6

    Trail {
        objectName: "step"
        caption: parent.step
    }
    Text {
        objectName: "title"
        width: parent.width
        text: parent.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: Theme.title4()
        color: Theme.text4
    }
    Text {
        objectName: "sub"
        width: parent.width
        text: parent.sub
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: Theme.body4()
        color: Theme.textSecondary
        lineHeight: 1.15
    }
}
