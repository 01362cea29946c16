// What the app knows of the agent daemon, only through files: whether its
// user unit is installed, and what it publishes in its status file, polled
// every 2 s and reported on change. The watcher also leaves the one request
// the app makes of the agent (end one of its sessions) in the agent's drop
// box, and starts the installer varko-setup.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "varko/base/result.hpp"

namespace varko::app {

// One session hosted by the agent.
struct ConectadoAlAgente {
  std::int64_t since = 0;  // Unix seconds
  QString intent = QStringLiteral("control");
  std::optional<QString> sid;
  std::optional<QString> peer;

  // The sessions of a status file's "sessions" value; elements that are not
  // objects are skipped.
  static QList<ConectadoAlAgente> lista(const QJsonValue& sessions);
  // "HH:mm" of the start in local time; none below 1.
  std::optional<QString> hora() const;
  bool soloVer() const { return intent == QLatin1String("view"); }
  bool operator==(const ConectadoAlAgente&) const = default;
};

struct EstadoDelAgente {
  std::optional<QString> displayId;
  QString device;  // "online", "stopped", "bad_config", …; empty when absent
  bool enrolled = false;
  bool hasPassword = false;
  std::optional<bool> screen;  // none: unknown
  std::optional<bool> input;
  bool publico = false;  // the public form of the status file (it has "linked")
  QList<ConectadoAlAgente> sessions;

  // None for a member of the wrong type (the caller keeps its last state).
  static std::optional<EstadoDelAgente> deJson(const QJsonObject& o);

  bool enLinea() const { return device == QLatin1String("online"); }
  bool parado() const { return device == QLatin1String("stopped"); }
  bool configuracionRota() const { return device == QLatin1String("bad_config"); }
  bool listo() const;
  bool pideConfigurar() const;
  QString texto() const;
  QString textoDeConfigurar() const;
  std::optional<QString> textoDeConectados() const;
  bool operator==(const EstadoDelAgente&) const = default;
};

// An agent state, or none when no agent is installed.
using Agente = std::optional<EstadoDelAgente>;

class VigiaDelAgente : public QObject {
  Q_OBJECT
 public:
  struct Rutas {
    QString estado;        // the agent's status.json
    QString marcador;      // the user unit whose presence means "installed"
    QString configurador;  // varko-setup beside the app
  };
  explicit VigiaDelAgente(Rutas rutas, QObject* parent = nullptr);
  // The current user's paths: the agent's data folder and unit, and
  // varko-setup in the app's own folder.
  static std::unique_ptr<VigiaDelAgente> delSistema();

  // Reads now and keeps the result as the last state; the first call starts
  // polling. Emits nothing itself.
  Agente vigilar();
  // One reading: none without the marker; the last state on any error.
  Agente leer() const;
  const Agente& ultimo() const { return ultimo_; }
  bool configurable() const;
  // Starts varko-setup detached; the error's text when it cannot be started.
  Result<void, QString> configurar();
  // Asks the agent to end one of its sessions: the request is published only
  // while no earlier request waits, retried until the agent has taken that
  // one (at most `plazoDeCorte`). `hecho` runs once, later: ok once the
  // request is published, the error's text otherwise.
  void cortar(const QString& sid, std::function<void(Result<void, QString>)> hecho);
  void cerrar();
  // One poll: what the timer runs every interval (public for tests).
  void sondear();
  const Rutas& rutas() const { return rutas_; }
  // Attempts to publish an end request so far.
  int intentosDeCorte() const { return intentos_; }

  // Polling and retry intervals (tests shorten them).
  std::chrono::milliseconds intervalo{2000};
  std::chrono::milliseconds reintento{250};
  std::chrono::milliseconds plazoDeCorte{10000};

 signals:
  void cambios(const varko::app::Agente& estado);

 private:
  void intentarCorte(QByteArray peticion, int quedan, std::function<void(Result<void, QString>)> hecho);

  Rutas rutas_;
  QTimer timer_;
  Agente ultimo_;
  bool vigilando_ = false;
  bool cerrado_ = false;
  int intentos_ = 0;
};

}  // namespace varko::app

Q_DECLARE_METATYPE(varko::app::Agente)
