#include "dialogo_entrante.hpp"

namespace varko::app {

using namespace std::chrono_literals;

QString quienEsPorId(const QString& devId, const NombreDe& nombreDe) {
  auto n = nombreDe ? nombreDe(devId) : std::nullopt;
  return n.value_or(QStringLiteral("Un equipo que no está en tu lista"));
}

QString idCorto(const QString& texto) {
  return texto.size() <= 14 ? texto : texto.left(14) + QStringLiteral("…");
}

DialogoEntrante::DialogoEntrante(EsteEquipo* equipo, NombreDe nombreDe, Programador programar, QObject* parent)
    : QObject(parent), equipo_(equipo), nombreDe_(std::move(nombreDe)), programar_(std::move(programar)) {
  connect(equipo, &EsteEquipo::cambiado, this, &DialogoEntrante::alCambiar);
  revisar();
}

DialogoEntrante::~DialogoEntrante() {
  *vivo_ = false;
  if (cancelarLatido_) cancelarLatido_();
}

std::optional<PeticionEntrante> DialogoEntrante::actual() const {
  if (!sesion_ || !equipo_) return std::nullopt;
  for (const auto& p : equipo_->peticiones())
    if (p.sesion.session == *sesion_) return p;
  return std::nullopt;
}

void DialogoEntrante::revisar() {
  if (sesion_ || !equipo_) return;
  const auto pendientes = equipo_->peticiones();
  if (pendientes.isEmpty()) return;
  sesion_ = pendientes.first().sesion.session;
  respondido_ = false;
  latir();
  emit cambio();
}

void DialogoEntrante::latir() {
  std::weak_ptr<bool> vivo = vivo_;
  cancelarLatido_ = programar_(1000ms, [this, vivo] {
    if (vivo.expired() || !sesion_) return;
    emit cambio();
    latir();
  });
}

void DialogoEntrante::alCambiar() {
  if (!sesion_) {
    revisar();
    return;
  }
  if (!actual()) {
    if (cancelarLatido_) cancelarLatido_();
    cancelarLatido_ = {};
    sesion_.reset();
    respondido_ = false;
    emit cambio();
    revisar();
    return;
  }
  emit cambio();
}

void DialogoEntrante::responder(int respuesta) {
  if (respondido_ || !sesion_ || !equipo_) return;
  respondido_ = true;
  emit cambio();
  const auto r = respuesta == 0   ? RespuestaEntrante::soloVer
                 : respuesta == 1 ? RespuestaEntrante::controlTotal
                                  : RespuestaEntrante::rechazar;
  equipo_->responder(*sesion_, r);
}

QString DialogoEntrante::quien() const {
  const auto p = actual();
  return p ? quienEsPorId(p->sesion.peer, nombreDe_) : QString();
}

QString DialogoEntrante::identificador() const {
  const auto p = actual();
  return p ? QStringLiteral("Identificador del equipo: ") + idCorto(p->sesion.peer) : QString();
}

QString DialogoEntrante::peticion() const {
  const auto p = actual();
  if (!p) return {};
  if (p->sesion.requested == QLatin1String("view")) return QStringLiteral("Quiere ver la pantalla de este equipo");
  if (p->sesion.requested == QLatin1String("file")) return QStringLiteral("Quiere enviar archivos a este equipo");
  return QStringLiteral("Quiere ver y controlar este equipo");
}

QString DialogoEntrante::advertencia() const {
  const auto p = actual();
  if (!p) return {};
  const bool conocido = nombreDe_ && nombreDe_(p->sesion.peer).has_value();
  return conocido ? QStringLiteral("Acepta sólo si esperabas esta conexión.")
                  : QStringLiteral("No reconocemos este equipo entre los tuyos. Acepta sólo si conoces a quien te "
                                   "pidió el ID y esperabas su conexión.");
}

QString DialogoEntrante::plazo() const {
  const auto p = actual();
  if (!p) return {};
  if (respondido_) return QStringLiteral("Aplicando tu respuesta…");
  return QStringLiteral("Si no respondes, se rechazará en %1 s.").arg(p->quedan(equipo_->ahora()));
}

bool DialogoEntrante::archivos() const {
  const auto p = actual();
  return p && p->sesion.requested == QLatin1String("file");
}

bool DialogoEntrante::controlHabilitado() const {
  const auto p = actual();
  if (!p || respondido_) return false;
  const auto& e = equipo_->estado();
  return p->sesion.requested == QLatin1String("control") && !(e && e->noControl);
}

QString DialogoEntrante::notaDeControl() const {
  const auto p = actual();
  if (!p) return {};
  const auto& e = equipo_->estado();
  if (p->sesion.requested != QLatin1String("control")) return QStringLiteral("No se ofrece: sólo pidió ver la pantalla.");
  if (e && e->noControl == QStringLiteral("no_accessibility")) {
    return QStringLiteral("No disponible: falta teclado y ratón (XTest), que esta sesión gráfica no ofrece; mientras "
                          "tanto puedes aceptar en «Sólo ver».");
  }
  if (e && e->noControl) return QStringLiteral("No disponible: en este equipo aún no se puede manejar el teclado y el ratón.");
  return QStringLiteral("Podrá manejar este equipo como si estuviera delante.");
}

}  // namespace varko::app
