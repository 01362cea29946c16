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

}  // namespace varko::app
