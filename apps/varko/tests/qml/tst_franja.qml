import QtQuick
import QtTest
import VarkoApp

// The connected strip over a model of plain values: what each row's button
// calls, and a strip without rows taking no room.
Item {
    id: raiz
    width: 720
    height: 400

    QtObject {
        id: modelo
        property var filas: []
        property var llamadas: []
        function desconectar(sid) { llamadas = llamadas.concat(["desconectar " + sid]) }
        function desconectarDelAgente(sid) { llamadas = llamadas.concat(["agente " + sid]) }
        function configurarAgente() { llamadas = llamadas.concat(["configurar"]) }
    }

    function fila(clave, boton, claveBoton, textoBoton, sid) {
        return { clave: clave, icono: "mouse", texto: "<b>Hay alguien conectado a este equipo</b> · x", lineas: 2,
                 boton: boton, claveBoton: claveBoton, textoBoton: textoBoton, sid: sid }
    }

    FranjaDeConectados { id: franja; width: raiz.width; modelo: modelo }

    TestCase {
        name: "FranjaDeConectados"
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

        function init() { modelo.llamadas = []; modelo.filas = [] }

        function test_sinFilasNoOcupaSitio() {
            tryCompare(franja, "height", 0)
        }

        function test_cadaBotonLlamaLoSuyo() {
            modelo.filas = [
                fila("conectado-s1", "desconectar", "desconectar-s1", "Desconectar", "s1"),
                fila("conectado-agente-0", "desconectar", "desconectar-agente-a1", "Desconectar", "a1"),
                fila("conectado-agente-1", "configurar", "configurar-desde-franja-1", "Terminar de configurar…", ""),
                fila("conectado-agente-2", "desconectando", "desconectar-agente-a2", "Desconectando…", "a2")
            ]
            waitForRendering(franja)
            verify(franja.height > 0)
            for (var clave of ["desconectar-s1", "desconectar-agente-a1", "configurar-desde-franja-1", "desconectar-agente-a2"]) {
                var b = buscar(franja, clave)
                verify(b !== null, clave)
                mouseClick(b)
            }
            compare(modelo.llamadas, ["desconectar s1", "agente a1", "configurar"])
            verify(!buscar(franja, "desconectar-agente-a2").enabled)
            // Rows stack one under another, in the model's order.
            verify(buscar(franja, "conectado-agente-0").y > buscar(franja, "conectado-s1").y)
        }
    }
}
