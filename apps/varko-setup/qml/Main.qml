import QtQuick

// The installer's single window: fixed size, closed through the model's close
// rule.
Window {
    id: window
    objectName: "window"
    required property QtObject m
    property url logo
    width: 520
    height: 660
    minimumWidth: 520
    maximumWidth: 520
    minimumHeight: 660
    maximumHeight: 660
    title: "varko en este equipo"
    color: Theme.background4
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowSystemMenuHint | Qt.WindowMinimizeButtonHint | Qt.WindowCloseButtonHint
    onClosing: (close) => {
        close.accepted = false
        Qt.callLater(window.m.close)
    }

    RootView {
        m: window.m
        logo: window.logo
    }
}
