import QtQuick
import QtTest
import VarkoApp

// This computer's block over a model of plain values: the allow switch
// shows what the sidecar reports, not what was tapped; the agent's form has
// no switch; the copy button hands the ungrouped ID.
Item {
    width: 480
    height: 700

    QtObject {
        id: modelo
        property string caso: "sidecar"
        property bool enVerde: true
        property string fallo: ""
        property string id: "482 913 007"
        property string idSinAgrupar: "482913007"
        property bool listo: true
        property string color: "verde"
        property string estado: "Listo para recibir conexiones"
        property string ayuda: ""
        property string sinControl: ""
        property string ayudaDeControl: ""
        property bool controlSePuedePedir: false
        property bool permitir: true
        property string lineaDePermiso: "Cada conexión te pedirá permiso en pantalla."
        property string conectados: ""
        property bool configurable: false
        property string textoDeConfigurar: ""
        property string accesoTexto: "Desactivado"
        property string accesoEstado: "off"
        property var pedidos: []
        function permitirConexiones(v) { pedidos = pedidos.concat([v]) }
        function reintentar() {}
        function pedirControl() {}
        function configurarAgente() {}
    }

    BloqueEsteEquipo { id: bloque; width: 440; modelo: modelo }
    SignalSpy { id: copias; target: bloque; signalName: "copiar" }

    TestCase {
        name: "BloqueEsteEquipo"
        when: windowShown

        function buscar(desde, clave) {
            for (var i = 0; i < desde.children.length; ++i) {
                var h = desde.children[i]
                if (h.objectName === clave) return h
                var r = buscar(h, clave)
                if (r) return r
            }
            return null
        }

        function init() { modelo.caso = "sidecar"; modelo.permitir = true; modelo.pedidos = []; copias.clear() }

        function test_elInterruptorMuestraLoInformado() {
            waitForItemPolished(bloque)
            var interruptor = buscar(bloque, "este-equipo-permitir")
            verify(interruptor.checked)
            mouseClick(interruptor)
            compare(modelo.pedidos, [false])
            verify(interruptor.checked, "until the sidecar reports otherwise")
            modelo.permitir = false
            verify(!interruptor.checked)
            verify(interruptor.enabled)
        }

        function test_copiarDaElIdSinAgrupar() {
            waitForItemPolished(bloque)
            mouseClick(buscar(bloque, "este-equipo-copiar"))
            compare(copias.count, 1)
            compare(copias.signalArguments[0][0], "482913007")
        }

        function test_elAgenteNoTieneInterruptor() {
            modelo.caso = "agente"
            waitForItemPolished(bloque)
            verify(!buscar(bloque, "este-equipo-permitir").visible)
        }
    }
}
