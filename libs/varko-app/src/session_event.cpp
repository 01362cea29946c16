#include "varko/app/session_event.hpp"

#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>
#include <limits>

#include "varko/app/agrupar.hpp"

namespace varko::app {
namespace {

using Fallo = ErrorDeEvento;

Fallo tipo() { return Fallo{Fallo::Tipo::tipo, QStringLiteral("campos inesperados")}; }
Fallo formato(QString t) { return Fallo{Fallo::Tipo::formato, std::move(t)}; }

// Reads fields of one object; the first failure sticks and later reads
// give defaults.
class Lector {
 public:
  explicit Lector(const QJsonObject& o) : o_(o) {}

  QString texto(const char* k) {
    const auto v = o_.value(QLatin1String(k));
    if (!v.isString()) return falla();
    return v.toString();
  }
  Texto textoONada(const char* k) {
    const auto v = o_.value(QLatin1String(k));
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isString()) return falla(), std::nullopt;
    return v.toString();
  }
  bool booleano(const char* k) {
    const auto v = o_.value(QLatin1String(k));
    if (!v.isBool()) return falla(), false;
    return v.toBool();
  }
  qint64 entero(const char* k) {
    const auto v = o_.value(QLatin1String(k));
    if (!v.isDouble()) return falla(), 0;
    return truncar(v.toDouble());
  }
  Entero enteroONada(const char* k) {
    const auto v = o_.value(QLatin1String(k));
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isDouble()) return falla(), std::nullopt;
    return truncar(v.toDouble());
  }
  QJsonValue valor(const char* k) const { return o_.value(QLatin1String(k)); }
  void fallaFormato(QString t) {
    if (!error_) error_ = formato(std::move(t));
  }
  const std::optional<Fallo>& error() const { return error_; }

 private:
  // A number towards zero, kept within 64 bits.
  static qint64 truncar(double d) {
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    if (d >= 9.2233720368547758e18) return std::numeric_limits<qint64>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);
  }
  QString falla() {
    if (!error_) error_ = tipo();
    return {};
  }
  const QJsonObject& o_;
  std::optional<Fallo> error_;
};

std::optional<EstadoArchivo> estadoArchivo(const QString& s) {
  if (s == QLatin1String("started")) return EstadoArchivo::iniciado;
  if (s == QLatin1String("progress")) return EstadoArchivo::progreso;
  if (s == QLatin1String("done")) return EstadoArchivo::hecho;
  if (s == QLatin1String("failed")) return EstadoArchivo::fallido;
  return std::nullopt;
}

std::optional<FaseEntrante> faseEntrante(const QString& s) {
  if (s == QLatin1String("asking")) return FaseEntrante::pidiendo;
  if (s == QLatin1String("establishing")) return FaseEntrante::estableciendo;
  if (s == QLatin1String("active")) return FaseEntrante::activa;
  if (s == QLatin1String("closed")) return FaseEntrante::cerrada;
  return std::nullopt;
}

// The value of "access": anything but an object is "not active".
std::optional<AccesoSinAprobacion> acceso(const QJsonValue& v) {
  AccesoSinAprobacion a;
  if (!v.isObject()) return a;
  const auto o = v.toObject();
  Lector dentro(o);
  a.activo = o.value(QLatin1String("active")) == QJsonValue(true);
  a.soloVer = o.value(QLatin1String("mode")) == QJsonValue(QStringLiteral("view"));
  a.problema = dentro.textoONada("problem");
  if (dentro.error()) return std::nullopt;
  return a;
}

Result<SessionEvent, Fallo> decodificar(const QString& nombreEv, const QJsonObject& o) {
  Lector l(o);
  SessionEvent out;
  if (nombreEv == QLatin1String("state")) {
    StateEvent e;
    e.session = l.textoONada("session");
    e.state = l.texto("state");
    out = e;
  } else if (nombreEv == QLatin1String("frames")) {
    FramesEvent e;
    e.n = l.entero("n");
    e.session = l.textoONada("session");
    out = e;
  } else if (nombreEv == QLatin1String("error")) {
    ErrorEvent e;
    e.message = l.texto("message");
    e.session = l.textoONada("session");
    e.code = l.textoONada("code");
    out = e;
  } else if (nombreEv == QLatin1String("clipboard")) {
    ClipboardEvent e;
    e.text = l.texto("text");
    e.session = l.textoONada("session");
    out = e;
  } else if (nombreEv == QLatin1String("file")) {
    ArchivoEvent e;
    e.id = l.texto("id");
    const QString estado = l.texto("state");
    e.session = l.textoONada("session");
    e.sent = l.enteroONada("sent");
    e.total = l.enteroONada("total");
    e.code = l.textoONada("code");
    l.textoONada("name");
    l.textoONada("message");
    if (auto s = estadoArchivo(estado)) {
      e.state = *s;
    } else if (!l.error()) {
      l.fallaFormato(QStringLiteral("estado de archivo desconocido: ") + estado);
    }
    out = e;
  } else if (nombreEv == QLatin1String("device")) {
    EstadoDeEsteEquipo d;
    d.displayId = l.texto("display_id");
    l.texto("dev_id");
    d.online = l.booleano("online");
    d.allow = l.booleano("allow");
    d.ready = l.booleano("ready");
    d.reason = l.textoONada("reason");
    l.textoONada("detail");
    d.noControl = l.textoONada("no_control");
    auto a = acceso(l.valor("access"));
    if (!a) return err(tipo());
    d.access = *a;
    out = EquipoEvent{d};
  } else if (nombreEv == QLatin1String("inbound")) {
    SesionEntrante s;
    s.session = l.texto("session");
    const QString fase = l.texto("phase");
    s.peer = l.texto("peer");
    s.intent = l.texto("intent");
    s.requested = l.texto("requested");
    s.timeoutS = l.enteroONada("timeout_s");
    l.textoONada("authz");
    l.textoONada("cause");
    if (auto f = faseEntrante(fase)) {
      s.phase = *f;
    } else if (!l.error()) {
      l.fallaFormato(QStringLiteral("fase de sesión entrante desconocida: ") + fase);
    }
    out = EntranteEvent{s};
  } else if (nombreEv == QLatin1String("access")) {
    ResultadoDeAcceso r;
    r.op = l.textoONada("op").value_or(QString());
    r.ok = o.value(QLatin1String("ok")) == QJsonValue(true);
    r.code = l.textoONada("code");
    l.textoONada("message");
    out = AccesoEvent{r};
  } else if (nombreEv == QLatin1String("stats")) {
    StatsEvent e;
    e.session = l.texto("session");
    e.rttUs = l.entero("rtt_us");
    e.fps = l.entero("fps");
    e.path = l.textoONada("path");
    e.width = l.enteroONada("width");
    e.height = l.enteroONada("height");
    out = e;
  } else if (nombreEv == QLatin1String("api")) {
    ApiEvent e;
    e.id = l.entero("id");
    e.status = l.enteroONada("status");
    e.body = l.textoONada("body");
    e.error = l.textoONada("error");
    out = e;
  } else {
    return err(formato(QStringLiteral("evento desconocido: ") + nombreEv));
  }
  if (l.error()) return err(*l.error());
  return out;
}

bool conocido(const QString& n) {
  static const char* const nombres[] = {"state", "frames",  "error",  "clipboard", "file",
                                        "device", "inbound", "access", "stats",     "api"};
  for (const char* x : nombres) {
    if (n == QLatin1String(x)) return true;
  }
  return false;
}

QString o(const Texto& t) { return t ? *t : QStringLiteral("null"); }
QString o(const Entero& n) { return n ? QString::number(*n) : QStringLiteral("null"); }
QString b(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

Result<std::optional<SessionEvent>, ErrorDeEvento> deLinea(QByteArrayView linea) {
  bool blanco = true;
  for (char c : linea) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') {
      blanco = false;
      break;
    }
  }
  if (blanco) return std::optional<SessionEvent>{};
  QJsonParseError pe;
  const auto doc = QJsonDocument::fromJson(linea.toByteArray(), &pe);
  if (pe.error != QJsonParseError::NoError) return err(formato(pe.errorString()));
  if (!doc.isObject()) return err(tipo());
  const auto obj = doc.object();
  const auto ev = obj.value(QLatin1String("event"));
  if (!ev.isString() || !conocido(ev.toString())) return std::optional<SessionEvent>{};
  auto e = fromJson(obj);
  if (!e) return err(std::move(e).error());
  return std::optional<SessionEvent>{std::move(*e)};
}

Result<SessionEvent, ErrorDeEvento> fromJson(const QJsonObject& objeto) {
  return decodificar(objeto.value(QLatin1String("event")).toString(), objeto);
}

Texto sesionDe(const SessionEvent& e) {
  return std::visit(
      [](const auto& x) -> Texto {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, StatsEvent>) {
          return x.session;
        } else if constexpr (requires { x.session; }) {
          return x.session;
        } else {
          return std::nullopt;
        }
      },
      e);
}

QString ErrorEvent::texto() const {
  if (code == QLatin1String("TARGET_OFFLINE")) return QStringLiteral("Ese equipo no está en línea.");
  if (code == QLatin1String("TARGET_NOT_FOUND")) return QStringLiteral("No hay ningún equipo con ese ID.");
  if (code == QLatin1String("device_in_other_org")) {
    return QStringLiteral(
        "Esta app ya está asociada a otra organización de varko y no se puede pasar a tu cuenta desde aquí. "
        "Inicia sesión con la cuenta con la que se usó antes en este equipo, o pide a quien administra esa "
        "organización que la quite en la consola web (Equipos › Quitar) y vuelve a entrar.");
  }
  if (code == QLatin1String("RATE_LIMITED")) return QStringLiteral("Demasiados intentos. Espera un momento.");
  return message;
}

QString AccesoSinAprobacion::texto() const {
  if (!activo) return QStringLiteral("Desactivado");
  if (problema) return QStringLiteral("En pausa");
  return QStringLiteral("Activo · ") + (soloVer ? QStringLiteral("Sólo ver") : QStringLiteral("Control total"));
}

Texto AccesoSinAprobacion::avisoDelProblema() const {
  if (!problema) return std::nullopt;
  if (*problema == QLatin1String("role_forbidden")) {
    return QStringLiteral(
        "Tu rol en la organización no permite mantener el acceso sin aprobación. Hasta que lo active alguien "
        "con permiso, cada conexión te pedirá permiso.");
  }
  if (*problema == QLatin1String("device_in_other_org")) {
    return QStringLiteral("Este equipo pertenece a otra organización. Cada conexión te pedirá permiso.");
  }
  return QStringLiteral("El servicio no está ofreciendo el acceso sin aprobación (") + *problema +
         QStringLiteral("). Cada conexión te pedirá permiso.");
}

std::size_t qHash(const AccesoSinAprobacion& a, std::size_t seed) {
  return qHashMulti(seed, a.activo, a.soloVer, a.problema.has_value(), a.problema.value_or(QString()));
}

QString EstadoDeEsteEquipo::texto() const {
  if (!reason) return ready ? QStringLiteral("Listo para recibir conexiones") : QStringLiteral("No disponible");
  static const struct {
    const char* motivo;
    const char* texto;
  } tabla[] = {
      {"agent", "Las conexiones las recibe el agente de este equipo"},
      {"disabled", "No se permiten conexiones a este equipo"},
      {"checking", "Comprobando la captura de pantalla…"},
      {"unsupported", "Este sistema aún no puede compartir su pantalla"},
      {"no_permission", "Falta el permiso de Grabación de Pantalla"},
      {"capture_failed", "No se pudo iniciar la captura de pantalla"},
      {"offline", "Sin conexión con el servicio"},
      {"replaced", "Otro programa está usando la identidad de este equipo"},
  };
  for (const auto& f : tabla) {
    if (*reason == QLatin1String(f.motivo)) return QString::fromUtf8(f.texto);
  }
  return QStringLiteral("No disponible (") + *reason + QLatin1Char(')');
}

QString EstadoDeEsteEquipo::idFormateado() const { return agruparId(displayId); }

Texto ResultadoDeAcceso::mensaje() const {
  if (ok) return std::nullopt;
  const QString c = code.value_or(QString());
  if (c == QLatin1String("role_forbidden")) {
    return QStringLiteral(
        "Tu rol en la organización no permite activar el acceso sin aprobación. Pídeselo a un administrador.");
  }
  if (c == QLatin1String("device_in_other_org")) {
    return QStringLiteral("Este equipo pertenece a otra organización, que es la que puede cambiarlo.");
  }
  if (c == QLatin1String("password_length")) return QStringLiteral("La contraseña debe tener al menos 8 caracteres.");
  if (c == QLatin1String("session_expired") || c == QLatin1String("not_logged_in") ||
      c == QLatin1String("session_not_bound")) {
    return QStringLiteral("Tu sesión caducó. Cierra sesión y vuelve a entrar para cambiar este ajuste.");
  }
  if (c == QLatin1String("invalid_local_grant")) {
    return QStringLiteral(
        "El servicio no aceptó la solicitud de este equipo. Comprueba que su fecha y su hora son correctas.");
  }
  if (c == QLatin1String("org_not_found")) {
    return QStringLiteral("Tu cuenta no pertenece a ninguna organización que pueda activar este ajuste.");
  }
  return QStringLiteral("No se pudo cambiar el acceso sin aprobación. Inténtalo de nuevo.");
}

qint64 StatsEvent::rttMs() const {
  if (rttUs <= 0) return 0;
  const qint64 ms = rttUs / 1000 + (rttUs % 1000 >= 500 ? 1 : 0);
  return std::clamp<qint64>(ms, 1, qint64{1} << 31);
}

QString nombre(EstadoArchivo e) {
  static const char* const n[] = {"iniciado", "progreso", "hecho", "fallido"};
  return QStringLiteral("EstadoArchivo.") + QLatin1String(n[static_cast<int>(e)]);
}

QString nombre(FaseEntrante f) {
  static const char* const n[] = {"pidiendo", "estableciendo", "activa", "cerrada"};
  return QStringLiteral("FaseEntrante.") + QLatin1String(n[static_cast<int>(f)]);
}

QString toString(const SessionEvent& ev) {
  struct V {
    QString operator()(const StateEvent& e) const {
      return QStringLiteral("StateEvent(session: %1, state: %2)").arg(o(e.session), e.state);
    }
    QString operator()(const FramesEvent& e) const { return QStringLiteral("FramesEvent(n: %1)").arg(e.n); }
    QString operator()(const ErrorEvent& e) const {
      return QStringLiteral("ErrorEvent(session: %1, codigo: %2, message: %3)").arg(o(e.session), o(e.code), e.message);
    }
    QString operator()(const ClipboardEvent& e) const {
      return QStringLiteral("ClipboardEvent(%1 caracteres)").arg(e.text.size());
    }
    QString operator()(const ArchivoEvent& e) const {
      return QStringLiteral("ArchivoEvent(id: %1, estado: %2, codigo: %3)").arg(e.id, nombre(e.state), o(e.code));
    }
    QString operator()(const EquipoEvent& e) const {
      return QStringLiteral("EquipoEvent(listo: %1, motivo: %2)").arg(b(e.estado.ready), o(e.estado.reason));
    }
    QString operator()(const EntranteEvent& e) const {
      return QStringLiteral("EntranteEvent(%1, %2)").arg(e.sesion.session, nombre(e.sesion.phase));
    }
    QString operator()(const AccesoEvent& e) const {
      return QStringLiteral("AccesoEvent(%1, ok: %2, código: %3)").arg(e.resultado.op, b(e.resultado.ok), o(e.resultado.code));
    }
    QString operator()(const StatsEvent& e) const {
      return QStringLiteral("StatsEvent(session: %1, rtt: %2us, fps: %3, ruta: %4, %5x%6)")
          .arg(e.session, QString::number(e.rttUs), QString::number(e.fps), o(e.path), o(e.width), o(e.height));
    }
    QString operator()(const ApiEvent& e) const {
      return QStringLiteral("ApiEvent(id: %1, estado: %2, error: %3)").arg(QString::number(e.id), o(e.status), o(e.error));
    }
  };
  return std::visit(V{}, ev);
}

std::ostream& operator<<(std::ostream& os, const SessionEvent& e) { return os << toString(e).toStdString(); }

}  // namespace varko::app
