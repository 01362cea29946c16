import QtQuick
import QtTest
import VarkoApp

// The shared buttons: the filled one's colours enabled and disabled, and
// the dialog's full-width ones.
Item {
    width: 400
    height: 300

    BotonPrimario { id: primario; text: "Entrar" }
    BotonEntrante { id: lleno; y: 60; width: 300; primario: true; icono: "visibility"; text: "Sólo ver" }
    BotonEntrante { id: contorno; y: 120; width: 300; icono: "mouse"; text: "Control total" }

    TestCase {
        name: "Botones"
        when: windowShown

        function test_primario() {
            compare(primario.background.color, Qt.color("#D63D00"))
            compare(primario.background.radius, 6)
            primario.enabled = false
            compare(primario.background.color, Qt.color("#F1F3F5"))
            primario.enabled = true
            var pulsado = false
            primario.clicked.connect(function () { pulsado = true })
            mouseClick(primario)
            verify(pulsado)
        }

        function test_botonesDelDialogo() {
            compare(lleno.height, 42)
            compare(lleno.background.color, Qt.color("#D63D00"))
            lleno.enabled = false
            compare(lleno.background.color, Qt.color("#F1F3F5"))
            compare(contorno.background.color, Qt.color("white"))
            compare(contorno.background.border.color, Qt.color("#CBD2D9"))
            compare(contorno.background.border.width, 1)
        }
    }
}
