pragma Singleton
import QtQuick

QtObject {
    readonly property color primario: "#D63D00"
    readonly property color secundario: "#FA541C"
    readonly property color acento2: "#AB2F00"
    readonly property color error: "#B91C1C"
    readonly property color texto: "#1A1D20"
    readonly property color gris: "#495057"
    readonly property color borde: "#E2E5E9"
    readonly property color bordeCampo: "#CBD2D9"
    readonly property color foco: "#F5511B"
    readonly property color fondo: "#F8F9FA"
    readonly property color panel: "#F1F3F5"
    readonly property color apagado: "#667085"

    readonly property string titulos: "Plus Jakarta Sans"
    readonly property string cuerpo: "Inter"
    readonly property string mono: "JetBrains Mono"
    readonly property string iconos: "Material Icons"
}
