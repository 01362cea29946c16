#include "varko/app/agent_watcher.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <cmath>
#include <filesystem>

#include "varko/base/files.hpp"
#include "varko/base/places.hpp"

namespace varko::app {
namespace {

// The status file is small; anything larger is not the agent's.
constexpr std::uint64_t kMaxEstado = 1 << 20;

}  // namespace

QList<ConectadoAlAgente> ConectadoAlAgente::lista(const QJsonValue& sessions) {
  QList<ConectadoAlAgente> out;
  if (!sessions.isArray()) return out;
  for (const auto& v : sessions.toArray()) {
    if (!v.isObject()) continue;
    const QJsonObject o = v.toObject();
    ConectadoAlAgente c;
    const auto since = o.value(QLatin1String("since"));
    if (since.isDouble() && std::isfinite(since.toDouble())) c.since = static_cast<std::int64_t>(std::trunc(since.toDouble()));
    const auto intent = o.value(QLatin1String("intent"));
    if (intent.isString()) c.intent = intent.toString();
    if (const auto s = o.value(QLatin1String("sid")); s.isString()) c.sid = s.toString();
    if (const auto p = o.value(QLatin1String("peer")); p.isString()) c.peer = p.toString();
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<QString> ConectadoAlAgente::hora() const {
  if (since < 1) return std::nullopt;
  return QDateTime::fromSecsSinceEpoch(since).toLocalTime().toString(QStringLiteral("HH:mm"));
}

std::optional<EstadoDelAgente> EstadoDelAgente::deJson(const QJsonObject& o) {
  EstadoDelAgente e;
  const auto id = o.value(QLatin1String("display_id"));
  if (id.isString()) {
    e.displayId = id.toString();
  } else if (!id.isUndefined() && !id.isNull()) {
    return std::nullopt;
  }
  const auto device = o.value(QLatin1String("device"));
  if (device.isString()) {
    e.device = device.toString();
  } else if (!device.isUndefined() && !device.isNull()) {
    return std::nullopt;
  }
  const auto enrollment = o.value(QLatin1String("enrollment"));
  e.enrolled = (!enrollment.isUndefined() && !enrollment.isNull()) || o.value(QLatin1String("linked")) == QJsonValue(true);
  e.hasPassword = o.value(QLatin1String("has_password")) == QJsonValue(true);
  const auto perms = o.value(QLatin1String("permissions"));
  if (perms.isObject()) {
    const QJsonObject p = perms.toObject();
    for (auto [clave, campo] : {std::pair{"screen", &e.screen}, std::pair{"input", &e.input}}) {
      const auto v = p.value(QLatin1String(clave));
      if (v.isBool()) {
        *campo = v.toBool();
      } else if (!v.isUndefined() && !v.isNull()) {
        return std::nullopt;
      }
    }
  }
  e.publico = o.contains(QLatin1String("linked"));
  e.sessions = ConectadoAlAgente::lista(o.value(QLatin1String("sessions")));
  return e;
}

bool EstadoDelAgente::listo() const { return enLinea() && enrolled && hasPassword && screen != false; }

bool EstadoDelAgente::pideConfigurar() const {
  return parado() || configuracionRota() || !enrolled || !hasPassword || screen == false || input == false;
}

QString EstadoDelAgente::texto() const {
  if (parado()) return QStringLiteral("El servicio de varko de este equipo está detenido");
  if (configuracionRota()) return QStringLiteral("varko no puede arrancar en este equipo: hay que repararlo");
  if (!enrolled) return QStringLiteral("Falta agregar este equipo a una organización");
  if (!enLinea()) return QStringLiteral("Sin conexión con el servicio");
  if (screen == false) return QStringLiteral("Falta acceso a la pantalla (X11)");
  if (!hasPassword) return QStringLiteral("Falta definir la contraseña de acceso");
  if (input == false) return QStringLiteral("Sólo se puede ver este equipo: falta teclado y ratón (XTest)");
  return QStringLiteral("Listo para recibir conexiones, también con la app cerrada");
}

QString EstadoDelAgente::textoDeConfigurar() const {
  if (publico) {
    if (parado() || configuracionRota()) return QStringLiteral("Reparar (pide administrador)…");
    if (pideConfigurar()) return QStringLiteral("Terminar de configurar (pide administrador)…");
    return QStringLiteral("Contraseña (pide administrador)…");
  }
  if (configuracionRota()) return QStringLiteral("Reparar…");
  if (pideConfigurar()) return QStringLiteral("Terminar de configurar…");
  return QStringLiteral("Contraseña y permisos…");
}

std::optional<QString> EstadoDelAgente::textoDeConectados() const {
  if (sessions.isEmpty()) return std::nullopt;
  if (sessions.size() == 1) return QStringLiteral("Hay alguien conectado ahora");
  return QStringLiteral("Hay %1 conectados ahora").arg(sessions.size());
}

VigiaDelAgente::VigiaDelAgente(Rutas rutas, QObject* parent) : QObject(parent), rutas_(std::move(rutas)) {
  qRegisterMetaType<Agente>();
  connect(&timer_, &QTimer::timeout, this, &VigiaDelAgente::sondear);
}

std::unique_ptr<VigiaDelAgente> VigiaDelAgente::delSistema() {
  auto env = base::places::Env::current();
  // Without a usable HOME the paths start from the current folder.
  if (!base::places::home(env)) {
    std::error_code ec;
    env.home = std::filesystem::current_path(ec).string();
  }
  const auto datos = base::places::agent_data_dir(env).value_or(std::filesystem::path(".local/share/varko"));
  const auto unidad = base::places::unit_path(env).value_or(
      std::filesystem::path(".config/systemd/user/varko-agent.service"));
  return std::make_unique<VigiaDelAgente>(Rutas{QString::fromStdString((datos / "status.json").string()),
                                                QString::fromStdString(unidad.string()),
                                                QCoreApplication::applicationDirPath() +
                                                    QStringLiteral("/varko-setup")});
}

Agente VigiaDelAgente::leer() const {
  if (!QFileInfo::exists(rutas_.marcador)) return std::nullopt;
  auto bytes = fs::read_file(rutas_.estado.toStdString(), kMaxEstado);
  if (!bytes) return ultimo_;
  QJsonParseError e{};
  const auto doc = QJsonDocument::fromJson(
      QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())), &e);
  if (e.error != QJsonParseError::NoError) return ultimo_;
  if (!doc.isObject()) return std::nullopt;
  auto estado = EstadoDelAgente::deJson(doc.object());
  if (!estado) return ultimo_;
  return estado;
}

Agente VigiaDelAgente::vigilar() {
  ultimo_ = leer();
  if (!vigilando_ && !cerrado_) {
    vigilando_ = true;
    timer_.start(intervalo);
  }
  return ultimo_;
}

void VigiaDelAgente::sondear() {
  Agente nuevo = leer();
  if (nuevo == ultimo_ || cerrado_) return;
  ultimo_ = std::move(nuevo);
  emit cambios(ultimo_);
}

bool VigiaDelAgente::configurable() const { return QFileInfo::exists(rutas_.configurador); }

Result<void, QString> VigiaDelAgente::configurar() {
  QProcess p;
  p.setProgram(rutas_.configurador);
  p.setStandardInputFile(QProcess::nullDevice());
  p.setStandardOutputFile(QProcess::nullDevice());
  p.setStandardErrorFile(QProcess::nullDevice());
  qint64 pid = 0;
  if (!p.startDetached(&pid)) return err(QStringLiteral("No se pudo lanzar ") + rutas_.configurador);
  return {};
}

void VigiaDelAgente::cortar(const QString& sid, std::function<void(Result<void, QString>)> hecho) {
  const QByteArray peticion =
      QJsonDocument(QJsonObject{{"op", "end_session"}, {"session", sid}}).toJson(QJsonDocument::Compact);
  // QJsonObject sorts its members; "op" comes before "session" either way.
  const int intentos = static_cast<int>(std::max<std::int64_t>(1, plazoDeCorte.count() / std::max<std::int64_t>(1, reintento.count())));
  QTimer::singleShot(0, this, [this, peticion, intentos, hecho = std::move(hecho)]() mutable {
    intentarCorte(peticion, intentos, std::move(hecho));
  });
}

void VigiaDelAgente::intentarCorte(QByteArray peticion, int quedan, std::function<void(Result<void, QString>)> hecho) {
  if (cerrado_) {
    hecho(err(QStringLiteral("el vigía del agente está cerrado")));
    return;
  }
  ++intentos_;
  const std::filesystem::path destino = std::filesystem::path(rutas_.estado.toStdString()).parent_path() / "request.json";
  auto r = fs::publish_new_file(destino, as_bytes(std::string_view(peticion.constData(), static_cast<std::size_t>(peticion.size()))),
                                0600);
  if (r) {
    hecho({});
    return;
  }
  if (r.error().kind != fs::FileError::Kind::Exists) {
    hecho(err(QString::fromStdString(fs::text(r.error()))));
    return;
  }
  if (quedan <= 1) {
    hecho(err(QStringLiteral("el agente no recogió la petición anterior")));
    return;
  }
  QTimer::singleShot(reintento, this, [this, peticion = std::move(peticion), quedan, hecho = std::move(hecho)]() mutable {
    intentarCorte(std::move(peticion), quedan - 1, std::move(hecho));
  });
}

void VigiaDelAgente::cerrar() {
  cerrado_ = true;
  timer_.stop();
}

}  // namespace varko::app
