#include "bloque_este_equipo.hpp"

namespace varko::app {

BloqueEsteEquipo::BloqueEsteEquipo(EsteEquipo* equipo, QObject* parent) : QObject(parent), equipo_(equipo) {
  connect(equipo, &EsteEquipo::cambiado, this, &BloqueEsteEquipo::cambio);
}

QString BloqueEsteEquipo::caso() const {
  if (!equipo_) return QStringLiteral("preparando");
  if (equipo_->agente()) return QStringLiteral("agente");
  if (!equipo_->estado()) return equipo_->fallo() ? QStringLiteral("fallo") : QStringLiteral("preparando");
  return QStringLiteral("sidecar");
}

bool BloqueEsteEquipo::enVerde() const {
  if (!equipo_) return false;
  if (equipo_->agente()) return equipo_->agente()->listo();
  return equipo_->estado() && equipo_->estado()->ready;
}

QString BloqueEsteEquipo::fallo() const { return equipo_ ? equipo_->fallo().value_or(QString()) : QString(); }

QString BloqueEsteEquipo::id() const {
  if (!equipo_) return {};
  if (equipo_->agente()) return agruparId(equipo_->agente()->displayId.value_or(QString()));
  return equipo_->estado() ? equipo_->estado()->idFormateado() : QString();
}

QString BloqueEsteEquipo::idSinAgrupar() const {
  if (!equipo_) return {};
  if (equipo_->agente()) return equipo_->agente()->displayId.value_or(QString());
  return equipo_->estado() ? equipo_->estado()->displayId : QString();
}

bool BloqueEsteEquipo::listo() const {
  if (!equipo_) return false;
  if (equipo_->agente()) return equipo_->agente()->listo();
  return equipo_->estado() && equipo_->estado()->ready;
}

QString BloqueEsteEquipo::color() const {
  if (!equipo_) return QStringLiteral("gris");
  if (equipo_->agente()) return equipo_->agente()->listo() ? QStringLiteral("verde") : QStringLiteral("ambar");
  const auto& e = equipo_->estado();
  if (!e) return QStringLiteral("gris");
  if (e->ready) return QStringLiteral("verde");
  return e->reason == QStringLiteral("checking") ? QStringLiteral("gris") : QStringLiteral("ambar");
}

QString BloqueEsteEquipo::estado() const {
  if (!equipo_) return {};
  if (equipo_->agente()) return equipo_->agente()->texto();
  return equipo_->estado() ? equipo_->estado()->texto() : QString();
}

QString BloqueEsteEquipo::ayuda() const {
  if (!equipo_ || equipo_->agente() || !equipo_->estado()) return {};
  const QString r = equipo_->estado()->reason.value_or(QString());
  if (r == QLatin1String("no_permission")) {
    return QStringLiteral("Abre varko en una sesión gráfica X11 (no Wayland) con acceso a la pantalla y vuelve a "
                          "activar el interruptor.");
  }
  if (r == QLatin1String("capture_failed")) return QStringLiteral("Vuelve a activar el interruptor para reintentarlo.");
  if (r == QLatin1String("replaced")) {
    return QStringLiteral("Cierra el otro programa de varko de este equipo y vuelve a abrir la app.");
  }
  return {};
}

QString BloqueEsteEquipo::sinControl() const {
  if (!equipo_ || equipo_->agente() || !equipo_->estado()) return {};
  const auto& e = *equipo_->estado();
  if (!e.ready || !e.noControl) return {};
  if (e.noControl == QStringLiteral("no_accessibility")) {
    return QStringLiteral("Sólo se puede ver este equipo: falta teclado y ratón (XTest)");
  }
  return QStringLiteral("Sólo se puede ver este equipo: aquí aún no se puede manejar el teclado y el ratón");
}

QString BloqueEsteEquipo::ayudaDeControl() const {
  if (sinControl().isEmpty() || equipo_->estado()->noControl != QStringLiteral("no_accessibility")) return {};
  return QStringLiteral("Para que puedan usar el teclado y el ratón, el servidor X de esta sesión tiene que ofrecer "
                        "XTest (en una sesión Wayland no sirve). Pulsa «Pedir permiso» para comprobarlo otra vez. No "
                        "hace falta reiniciar: se detecta en unos segundos.");
}

bool BloqueEsteEquipo::controlSePuedePedir() const {
  return !ayudaDeControl().isEmpty() && equipo_->estado()->controlSePuedePedir();
}

bool BloqueEsteEquipo::permitir() const { return equipo_ && equipo_->estado() && equipo_->estado()->allow; }

QString BloqueEsteEquipo::lineaDePermiso() const {
  if (!permitir()) return {};
  const auto& a = equipo_->estado()->access;
  return a.activo && !a.problema ? QStringLiteral("Quien no tenga la contraseña te pedirá permiso en pantalla.")
                                 : QStringLiteral("Cada conexión te pedirá permiso en pantalla.");
}

QString BloqueEsteEquipo::conectados() const {
  if (!equipo_ || !equipo_->agente()) return {};
  return equipo_->agente()->textoDeConectados().value_or(QString());
}

bool BloqueEsteEquipo::configurable() const { return equipo_ && equipo_->configurable(); }

QString BloqueEsteEquipo::textoDeConfigurar() const {
  return equipo_ && equipo_->agente() ? equipo_->agente()->textoDeConfigurar() : QString();
}

QString BloqueEsteEquipo::accesoEstado() const {
  if (!equipo_ || !equipo_->estado() || !equipo_->estado()->access.activo) return QStringLiteral("off");
  return equipo_->estado()->access.problema ? QStringLiteral("pausa") : QStringLiteral("on");
}

QString BloqueEsteEquipo::accesoTexto() const {
  if (accesoEstado() == QLatin1String("off")) return QStringLiteral("Desactivado");
  return equipo_->estado()->access.texto();
}

void BloqueEsteEquipo::reintentar() {
  if (equipo_) equipo_->reintentar();
}
void BloqueEsteEquipo::pedirControl() {
  if (equipo_) equipo_->pedirControl();
}
void BloqueEsteEquipo::permitirConexiones(bool allow) {
  if (equipo_) equipo_->permitirConexiones(allow);
}
void BloqueEsteEquipo::configurarAgente() {
  if (equipo_) equipo_->configurarAgente();
}

QString BloqueEsteEquipo::insignia() const {
  if (!equipo_ || !equipo_->estado()) {
    return equipo_ && equipo_->fallo() ? QStringLiteral("Sin puente") : QStringLiteral("Conectando…");
  }
  return equipo_->estado()->online ? QStringLiteral("En línea") : QStringLiteral("Sin conexión");
}

QString BloqueEsteEquipo::colorDeInsignia() const {
  if (!equipo_ || !equipo_->estado()) return equipo_ && equipo_->fallo() ? QStringLiteral("#DC2626") : QStringLiteral("#868E96");
  return equipo_->estado()->online ? QStringLiteral("#059669") : QStringLiteral("#D97706");
}

QString quienEs(const SesionEntrante& sesion, const NombreDe& nombreDe) { return quienEsPorId(sesion.peer, nombreDe); }

namespace {

// The row's one text: the bold title, then the rest escaped, so that a
// device's name shows as it is.
QString rotulo(const QString& titulo, const QString& detalle, const QString& nota) {
  QString t = QStringLiteral("<b>") + titulo + QStringLiteral("</b>") + detalle.toHtmlEscaped();
  if (!nota.isEmpty()) t += QStringLiteral("<br><small>") + nota + QStringLiteral("</small>");
  return t;
}

QString modo(const QString& intent) {
  if (intent == QLatin1String("view")) return QStringLiteral("Sólo ver");
  if (intent == QLatin1String("file")) return QStringLiteral("Envío de archivos");
  return QStringLiteral("Control total");
}

const QString kPunto = QStringLiteral(" · ");

}  // namespace

FranjaDeConectados::FranjaDeConectados(EsteEquipo* equipo, NombreDe nombreDe, QObject* parent)
    : QObject(parent), equipo_(equipo), nombreDe_(std::move(nombreDe)) {
  connect(equipo, &EsteEquipo::cambiado, this, &FranjaDeConectados::cambio);
}

QVariantList FranjaDeConectados::filas() const {
  QVariantList out;
  if (!equipo_) return out;
  for (const auto& s : equipo_->conectados()) {
    const QString titulo = s.phase == FaseEntrante::activa ? QStringLiteral("Hay alguien conectado a este equipo")
                                                           : QStringLiteral("Alguien se está conectando a este equipo");
    const QString detalle = kPunto + quienEs(s, nombreDe_) + kPunto + modo(s.intent);
    out.push_back(QVariantMap{
        {QStringLiteral("clave"), QStringLiteral("conectado-") + s.session},
        {QStringLiteral("icono"), s.soloVer() ? QStringLiteral("visibility") : QStringLiteral("mouse")},
        {QStringLiteral("titulo"), titulo},
        {QStringLiteral("detalle"), detalle},
        {QStringLiteral("nota"), QString()},
        {QStringLiteral("texto"), rotulo(titulo, detalle, {})},
        {QStringLiteral("lineas"), 2},
        {QStringLiteral("boton"), QStringLiteral("desconectar")},
        {QStringLiteral("claveBoton"), QStringLiteral("desconectar-") + s.session},
        {QStringLiteral("textoBoton"), QStringLiteral("Desconectar")},
        {QStringLiteral("sid"), s.session}});
  }
  const auto& agente = equipo_->agente();
  if (!agente) return out;
  for (int i = 0; i < agente->sessions.size(); ++i) {
    const auto& s = agente->sessions[i];
    const bool sePuedeCortar = equipo_->agenteConocido() && s.sid.has_value();
    const bool cortando = s.sid && equipo_->cortando(*s.sid);
    QString detalle;
    if (s.peer) detalle += kPunto + quienEsPorId(*s.peer, nombreDe_);
    detalle += kPunto + modo(s.intent);
    if (auto h = s.hora()) detalle += QStringLiteral(" · desde las ") + *h;
    QString boton;
    QString clave;
    QString textoBoton;
    if (sePuedeCortar) {
      boton = cortando ? QStringLiteral("desconectando") : QStringLiteral("desconectar");
      clave = QStringLiteral("desconectar-agente-") + *s.sid;
      textoBoton = cortando ? QStringLiteral("Desconectando…") : QStringLiteral("Desconectar");
    } else if (equipo_->configurable()) {
      boton = QStringLiteral("configurar");
      clave = QStringLiteral("configurar-desde-franja-%1").arg(i);
      textoBoton = agente->textoDeConfigurar();
    }
    const QString titulo = QStringLiteral("Hay alguien conectado a este equipo");
    const QString nota = sePuedeCortar ? QString()
                                       : QStringLiteral("Desde la app no se puede cortar. Cambiar la contraseña de "
                                                        "acceso desconecta a quien entró con ella.");
    out.push_back(QVariantMap{
        {QStringLiteral("clave"), QStringLiteral("conectado-agente-%1").arg(i)},
        {QStringLiteral("icono"), s.soloVer() ? QStringLiteral("visibility") : QStringLiteral("mouse")},
        {QStringLiteral("titulo"), titulo},
        {QStringLiteral("detalle"), detalle},
        {QStringLiteral("nota"), nota},
        {QStringLiteral("texto"), rotulo(titulo, detalle, nota)},
        {QStringLiteral("lineas"), sePuedeCortar ? 2 : 4},
        {QStringLiteral("boton"), boton},
        {QStringLiteral("claveBoton"), clave},
        {QStringLiteral("textoBoton"), textoBoton},
        {QStringLiteral("sid"), s.sid.value_or(QString())}});
  }
  return out;
}

void FranjaDeConectados::desconectar(const QString& sesion) {
  if (equipo_) equipo_->desconectar(sesion);
}
void FranjaDeConectados::desconectarDelAgente(const QString& sid) {
  if (equipo_) equipo_->desconectarDelAgente(sid);
}
void FranjaDeConectados::configurarAgente() {
  if (equipo_) equipo_->configurarAgente();
}

}  // namespace varko::app
