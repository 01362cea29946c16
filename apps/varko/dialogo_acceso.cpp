#include "dialogo_acceso.hpp"

namespace varko::app {

namespace {

SecretBytes secreto(const QString& s) {
  const QByteArray utf8 = s.toUtf8();
  return SecretBytes(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

}  // namespace

DialogoAcceso::DialogoAcceso(EsteEquipo* equipo, QObject* parent) : QObject(parent), equipo_(equipo) {
  connect(equipo, &EsteEquipo::cambiado, this, &DialogoAcceso::alCambiar);
}

QString DialogoAcceso::estado() const {
  if (!activo()) return QStringLiteral("off");
  return equipo_->estado()->access.problema ? QStringLiteral("pausa") : QStringLiteral("on");
}

QString DialogoAcceso::estadoTexto() const {
  if (!activo()) return QStringLiteral("Desactivado");
  return equipo_->estado()->access.texto();
}

bool DialogoAcceso::activo() const { return equipo_ && equipo_->estado() && equipo_->estado()->access.activo; }

bool DialogoAcceso::soloVer() const { return activo() && equipo_->estado()->access.soloVer; }

QString DialogoAcceso::explicacion() const {
  if (activo()) {
    return QStringLiteral(
        "Cualquier persona que tenga el ID de este equipo y esta contraseña puede entrar sin que nadie lo acepte aquí, "
        "también desde otra organización. Mientras haya alguien conectado lo verás en pantalla y podrás "
        "desconectarlo.");
  }
  return QStringLiteral(
      "Con una contraseña, cualquier persona que tenga el ID de este equipo y la contraseña podrá entrar sin que "
      "nadie lo acepte aquí, también desde otra organización. Sin contraseña, cada conexión te pide permiso.");
}

QString DialogoAcceso::problema() const {
  if (!activo()) return {};
  return equipo_->estado()->access.avisoDelProblema().value_or(QString());
}

QString DialogoAcceso::mensaje() const {
  if (local_) return *local_;
  if (!resultadoPropio_ || !equipo_ || !equipo_->resultado()) return {};
  return equipo_->resultado()->mensaje().value_or(QString());
}

template <class F>
void DialogoAcceso::enviar(F f) {
  if (!equipo_) return;
  f();
  // A command refused at once comes back as a failed result before this
  // returns; one under way leaves the model busy until its result.
  esperando_ = equipo_->ocupado();
  emit cambio();
}

void DialogoAcceso::guardar(const QString& nueva, const QString& repetida) {
  const SecretBytes a = secreto(nueva);
  const SecretBytes b = secreto(repetida);
  local_ = validarContrasenaDeAcceso(a, b);
  emit cambio();
  if (local_ || bloqueado()) return;
  enviar([&] { equipo_->fijarAcceso(a); });
}

void DialogoAcceso::abrir() {
  cambiando_ = false;
  confirmando_ = false;
  local_.reset();
  esperando_ = false;
  resultadoPropio_ = false;
  emit cambio();
  emit vaciar();
}

void DialogoAcceso::cambiar() {
  cambiando_ = true;
  emit cambio();
}

void DialogoAcceso::pedirQuitar() {
  confirmando_ = true;
  emit cambio();
}

void DialogoAcceso::quitar() {
  if (bloqueado()) return;
  enviar([&] { equipo_->quitarAcceso(); });
}

void DialogoAcceso::cancelar() {
  cambiando_ = false;
  confirmando_ = false;
  local_.reset();
  emit cambio();
  emit vaciar();
}

void DialogoAcceso::elegirModo(bool soloVer) {
  if (bloqueado() || soloVer == this->soloVer()) return;
  enviar([&] { equipo_->modoDeAcceso(soloVer); });
}

void DialogoAcceso::alCambiar() {
  if (esperando_ && equipo_ && !equipo_->ocupado()) {
    esperando_ = false;
    resultadoPropio_ = true;
    if (const auto& r = equipo_->resultado()) {
      if (r->ok && r->op == QLatin1String("set")) {
        cambiando_ = false;
        emit vaciar();
      }
      if (r->op == QLatin1String("clear")) confirmando_ = false;
    }
  }
  emit cambio();
}

}  // namespace varko::app
