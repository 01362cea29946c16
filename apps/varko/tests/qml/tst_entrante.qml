import QtQuick
import QtTest
import VarkoApp

// The incoming-request dialog over a model of plain values: which answer
// each button sends, every button off once answered, the files form.
Item {
    id: raiz
    width: 800
    height: 700

    QtObject {
        id: modelo
        property bool abierto: true
        property string quien: "Portátil de Ana"
        property string identificador: "Identificador del equipo: dev-ana"
        property string peticion: "Quiere ver y controlar este equipo"
        property string advertencia: "Acepta sólo si esperabas esta conexión."
        property string plazo: "Si no respondes, se rechazará en 60 s."
        property bool archivos: false
        property bool respondido: false
        // As the app's model: never once answered.
        property bool controlOfrecido: true
        readonly property bool controlHabilitado: controlOfrecido && !respondido
        property string notaDeControl: "Podrá manejar este equipo como si estuviera delante."
        property var respuestas: []
        function responder(r) { respuestas = respuestas.concat([r]); respondido = true }
    }

    DialogoSesionEntrante { id: dialogo; anchors.fill: parent; dialogo: modelo }

    TestCase {
        name: "DialogoSesionEntrante"
        when: windowShown

        function todos(desde, clave) {
            var out = []
            for (var i = 0; i < desde.children.length; ++i) {
                var h = desde.children[i]
                if (h.objectName === clave) out.push(h)
                out = out.concat(todos(h, clave))
            }
            return out
        }
        function buscar(desde, clave) {
            var t = todos(desde, clave).filter(function (h) { return h.visible })
            return t.length > 0 ? t[0] : null
        }

        function init() {
            modelo.respuestas = []
            modelo.respondido = false
            modelo.archivos = false
            modelo.controlOfrecido = true
            modelo.abierto = true
        }

        function test_cadaBotonSuRespuesta_data() {
            return [{ tag: "sólo ver", clave: "entrante-solo-ver", respuesta: 0 },
                    { tag: "control total", clave: "entrante-control", respuesta: 1 },
                    { tag: "rechazar", clave: "entrante-rechazar", respuesta: 2 }]
        }
        function test_cadaBotonSuRespuesta(fila) {
            waitForRendering(dialogo)
            mouseClick(buscar(dialogo, fila.clave))
            compare(modelo.respuestas, [fila.respuesta])
            // Answered: nothing more can be pressed.
            for (var clave of ["entrante-solo-ver", "entrante-control", "entrante-rechazar"])
                verify(!buscar(dialogo, clave).enabled, clave)
            mouseClick(buscar(dialogo, "entrante-rechazar"))
            compare(modelo.respuestas, [fila.respuesta])
        }

        function test_controlNoOfrecido() {
            modelo.controlOfrecido = false
            waitForRendering(dialogo)
            verify(!buscar(dialogo, "entrante-control").enabled)
            mouseClick(buscar(dialogo, "entrante-control"))
            compare(modelo.respuestas, [])
        }

        function test_archivos() {
            modelo.archivos = true
            waitForRendering(dialogo)
            // One item holds the key: the accept button.
            compare(todos(dialogo, "entrante-control").length, 1)
            var aceptar = buscar(dialogo, "entrante-control")
            verify(aceptar !== null)
            compare(aceptar.text, "Aceptar archivos")
            compare(buscar(dialogo, "entrante-solo-ver"), null)
            mouseClick(aceptar)
            compare(modelo.respuestas, [1])
        }

        function test_escapeNoLoCierra() {
            keyClick(Qt.Key_Escape)
            verify(dialogo.visible)
            modelo.abierto = false
            verify(!dialogo.visible)
        }
    }
}
