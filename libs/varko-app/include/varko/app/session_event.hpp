// The sidecar's events as the app reads them: one JSON object per line on the
// control socket, named by its key "event", decoded strictly into one of ten
// immutable records, with the Spanish texts the screens derive from them.
#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <ostream>
#include <variant>

#include "varko/base/result.hpp"

namespace varko::app {

using Texto = std::optional<QString>;
using Entero = std::optional<qint64>;

struct StateEvent {
  Texto session;
  QString state;
  // The session-less state "online": the sidecar is signed in.
  bool esOnline() const { return !session && state == QLatin1String("online"); }
  bool operator==(const StateEvent&) const = default;
};

struct FramesEvent {
  qint64 n = 0;
  Texto session;
  bool operator==(const FramesEvent&) const = default;
};

struct ErrorEvent {
  QString message;
  Texto session;
  Texto code;
  // The text shown to the user.
  QString texto() const;
  bool operator==(const ErrorEvent&) const = default;
};

struct ClipboardEvent {
  QString text;
  Texto session;
  bool operator==(const ClipboardEvent&) const = default;
};

enum class EstadoArchivo { iniciado, progreso, hecho, fallido };

struct ArchivoEvent {
  QString id;
  EstadoArchivo state = EstadoArchivo::iniciado;
  Texto session;
  Entero sent;
  Entero total;
  Texto code;
  bool operator==(const ArchivoEvent&) const = default;
};

// Unattended access of this computer.
struct AccesoSinAprobacion {
  bool activo = false;
  bool soloVer = false;
  Texto problema;
  QString texto() const;
  Texto avisoDelProblema() const;
  bool operator==(const AccesoSinAprobacion&) const = default;
};
std::size_t qHash(const AccesoSinAprobacion& a, std::size_t seed = 0);

// This computer as a host.
struct EstadoDeEsteEquipo {
  QString displayId;
  bool online = false;
  bool allow = false;
  bool ready = false;
  Texto reason;
  Texto noControl;
  AccesoSinAprobacion access;
  QString texto() const;
  bool controlSePuedePedir() const { return noControl == QStringLiteral("no_accessibility"); }
  QString idFormateado() const;
  bool operator==(const EstadoDeEsteEquipo&) const = default;
};

enum class FaseEntrante { pidiendo, estableciendo, activa, cerrada };

struct SesionEntrante {
  QString session;
  FaseEntrante phase = FaseEntrante::pidiendo;
  QString peer;
  QString intent;
  QString requested;
  Entero timeoutS;
  bool soloVer() const { return intent == QLatin1String("view"); }
  bool admiteControl() const { return requested == QLatin1String("control"); }
  bool admiteSoloVer() const { return requested != QLatin1String("file"); }
  bool operator==(const SesionEntrante&) const = default;
};

struct ResultadoDeAcceso {
  QString op;
  bool ok = false;
  Texto code;
  Texto mensaje() const;
  bool operator==(const ResultadoDeAcceso&) const = default;
};

struct EquipoEvent {
  EstadoDeEsteEquipo estado;
  bool operator==(const EquipoEvent&) const = default;
};
struct EntranteEvent {
  SesionEntrante sesion;
  bool operator==(const EntranteEvent&) const = default;
};
struct AccesoEvent {
  ResultadoDeAcceso resultado;
  bool operator==(const AccesoEvent&) const = default;
};

struct StatsEvent {
  QString session;
  qint64 rttUs = 0;
  qint64 fps = 0;
  Texto path;
  Entero width;
  Entero height;
  // The round trip in whole milliseconds, 0 for none.
  qint64 rttMs() const;
  bool operator==(const StatsEvent&) const = default;
};

struct ApiEvent {
  qint64 id = 0;
  Entero status;
  Texto body;
  Texto error;
  bool operator==(const ApiEvent&) const = default;
};

using SessionEvent = std::variant<StateEvent, FramesEvent, ErrorEvent, ClipboardEvent, ArchivoEvent, EquipoEvent,
                                  EntranteEvent, AccesoEvent, StatsEvent, ApiEvent>;

// Why a line gave no event: a format error (not JSON, an unknown state or
// phase word) or a type error (not an object, a field missing or of the
// wrong kind).
struct ErrorDeEvento {
  enum class Tipo { formato, tipo };
  Tipo tipo = Tipo::tipo;
  QString texto;
  bool operator==(const ErrorDeEvento&) const = default;
};

// One line: none for a blank line or a name the app does not know.
Result<std::optional<SessionEvent>, ErrorDeEvento> deLinea(QByteArrayView linea);
// One object whose "event" is one of the ten names.
Result<SessionEvent, ErrorDeEvento> fromJson(const QJsonObject& objeto);

// The session id an event carries, if any.
Texto sesionDe(const SessionEvent& e);

QString toString(const SessionEvent& e);
QString nombre(EstadoArchivo e);
QString nombre(FaseEntrante f);
std::ostream& operator<<(std::ostream& os, const SessionEvent& e);

}  // namespace varko::app
