// The models of the service's organisation API as the screens read them:
// devices, address-book entries, pages of devices, recent sessions and the
// fleet summary, each read from the JSON object the service answers; and how
// display IDs are shown and typed.
//
// A reader fails (with the member's name) when a required member is missing
// or of the wrong type; nothing is partly read.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "varko/base/result.hpp"

namespace varko::app {

// A JSON answer of the wrong shape: the member at fault.
struct FormatoNoValido {
  QString miembro;
};

template <class T>
using Leido = Result<T, FormatoNoValido>;

enum class VistaEquipos { todos, favoritos, recientes, enLinea };

// 123456789 gives "123 456 789"; 12345 gives "12 345".
QString formatearDisplayId(std::int64_t id);
// White space, "-" and "." removed, exactly nine ASCII digits not starting
// with 0; none otherwise.
std::optional<std::int64_t> parsearDisplayId(const QString& texto);

struct Equipo {
  std::int64_t displayId = 0;
  QString nombre;
  QString platform;
  bool online = false;
  QString devId;
  std::optional<QString> alias;
  std::optional<QString> icon;
  std::optional<QString> color;
  bool favorite = false;
  std::optional<QDateTime> lastConnectedAt;
  std::optional<QString> hostname;

  static Leido<Equipo> fromJson(const QJsonObject& o);
  QString displayIdFormateado() const { return formatearDisplayId(displayId); }

  using Valor = std::function<std::optional<QString>()>;
  // A copy with the given values replaced; the name is computed again.
  Equipo con(const Valor& alias = {}, const Valor& color = {}, const Valor& icon = {},
             std::optional<bool> favorite = std::nullopt) const;
  bool operator==(const Equipo&) const = default;
};

struct Contacto {
  std::int64_t displayId = 0;
  QString name;

  static Leido<Contacto> fromJson(const QJsonObject& o);
  QString displayIdFormateado() const { return formatearDisplayId(displayId); }
  bool operator==(const Contacto&) const = default;
};

struct Libreta {
  QList<Contacto> contactos;
  std::optional<QString> nombreDe(std::int64_t displayId) const;
};

struct PaginaEquipos {
  QList<Equipo> equipos;
  std::int64_t total = 0;
  std::optional<QString> nextCursor;

  static Leido<PaginaEquipos> fromJson(const QJsonObject& o);
};

struct AccesoReciente {
  QString id;
  QString viewer;
  QString host;
  std::optional<std::int64_t> hostDisplayId;
  bool hostOwn = false;
  std::optional<QString> userEmail;
  QString intent;
  QString status;
  QDateTime createdAt;
  std::optional<std::int64_t> durationS;

  static Leido<AccesoReciente> fromJson(const QJsonObject& o);
  // "59 s", "1 min", "1 h 2 min"; none without a duration.
  std::optional<QString> duracion() const;
};

struct ResumenFlota {
  std::optional<std::int64_t> devicesTotal;
  std::optional<std::int64_t> devicesOnline;
  std::optional<std::int64_t> unattendedCurrent;
  std::optional<std::int64_t> sessionsCurrent;

  static Leido<ResumenFlota> fromJson(const QJsonObject& o);
  bool operator==(const ResumenFlota&) const = default;
};

}  // namespace varko::app
