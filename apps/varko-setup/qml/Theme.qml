pragma Singleton
import QtQuick

// The installer's palette and its five fonts. Sizes are logical pixels.
QtObject {
    readonly property color primary4: "#D63D00"
    readonly property color primaryHover: "#AB2F00"
    readonly property color brand: "#FA541C"
    readonly property color brandSubtle: "#FFF2ED"
    readonly property color background4: "#F8F9FA"
    readonly property color surface: "#FFFFFF"
    readonly property color surfaceMuted: "#F1F3F5"
    readonly property color border4: "#E2E5E9"
    readonly property color borderStrong: "#CBD2D9"
    readonly property color text4: "#1A1D20"
    readonly property color textSecondary: "#495057"
    readonly property color textMuted: "#667085"
    readonly property color ok4: "#059669"
    readonly property color onlineBg: "#ECFDF5"
    readonly property color onlineText: "#047857"
    readonly property color warnBg: "#FFFBEB"
    readonly property color warnText: "#B45309"
    readonly property color warnInk: "#7C2D12"
    readonly property color errorBg: "#FEF2F2"
    readonly property color errorText: "#B91C1C"
    readonly property color white: "#FFFFFF"

    function title4(size) {
        return Qt.font({ family: "Plus Jakarta Sans", weight: Font.Bold, pixelSize: size === undefined ? 22 : size })
    }
    function body4(size) {
        return Qt.font({ family: "Inter", weight: Font.Normal, pixelSize: size === undefined ? 13 : size })
    }
    function label4(size) {
        return Qt.font({ family: "Inter", weight: Font.DemiBold, pixelSize: size === undefined ? 13 : size })
    }
    function mono4(size) {
        return Qt.font({ family: "JetBrains Mono", weight: Font.Normal, pixelSize: size === undefined ? 11 : size })
    }
    function monoBold4(size) {
        return Qt.font({ family: "JetBrains Mono", weight: Font.DemiBold, pixelSize: size })
    }
}
