#include "varko/app/api_models.hpp"

#include <QJsonArray>
#include <QJsonValue>

#include <cmath>

namespace varko::app {
namespace {

// A member's reading: ok, absent (or null) or of the wrong type.
struct Lector {
  const QJsonObject& o;
  std::optional<QString> fallo;

  bool presente(const char* k) const {
    auto v = o.value(QLatin1String(k));
    return !v.isUndefined() && !v.isNull();
  }
  std::optional<QString> texto(const char* k) {
    auto v = o.value(QLatin1String(k));
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isString()) {
      falla(k);
      return std::nullopt;
    }
    return v.toString();
  }
  QString textoRequerido(const char* k) {
    auto v = o.value(QLatin1String(k));
    if (!v.isString()) {
      falla(k);
      return {};
    }
    return v.toString();
  }
  std::optional<std::int64_t> numero(const char* k) {
    auto v = o.value(QLatin1String(k));
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isDouble() || !std::isfinite(v.toDouble())) {
      falla(k);
      return std::nullopt;
    }
    return static_cast<std::int64_t>(std::trunc(v.toDouble()));
  }
  std::int64_t numeroRequerido(const char* k) {
    auto n = numero(k);
    if (!n) falla(k);
    return n.value_or(0);
  }
  bool cierto(const char* k) const {
    auto v = o.value(QLatin1String(k));
    return v.isBool() && v.toBool();
  }
  void falla(const char* k) {
    if (!fallo) fallo = QString::fromLatin1(k);
  }
};

std::optional<QDateTime> fecha(const std::optional<QString>& t) {
  if (!t) return std::nullopt;
  QDateTime d = QDateTime::fromString(*t, Qt::ISODateWithMs);
  if (!d.isValid()) return std::nullopt;
  return d;
}

bool enBlanco(const std::optional<QString>& s) { return !s || s->trimmed().isEmpty(); }

QString nombreDeEquipo(const std::optional<QString>& alias, const std::optional<QString>& hostname,
                       std::int64_t displayId) {
  if (!enBlanco(alias)) return *alias;
  if (!enBlanco(hostname)) return *hostname;
  return QStringLiteral("Equipo ") + formatearDisplayId(displayId);
}

}  // namespace

QString formatearDisplayId(std::int64_t id) {
  const QString digitos = QString::number(id);
  QString out;
  const qsizetype n = digitos.size();
  for (qsizetype i = 0; i < n; ++i) {
    if (i != 0 && (n - i) % 3 == 0 && digitos[i - 1].isDigit()) out += QLatin1Char(' ');
    out += digitos[i];
  }
  return out;
}

std::optional<std::int64_t> parsearDisplayId(const QString& texto) {
  QString resto;
  for (QChar c : texto) {
    if (c.isSpace() || c == QLatin1Char('-') || c == QLatin1Char('.')) continue;
    resto += c;
  }
  if (resto.size() != 9 || resto[0] == QLatin1Char('0')) return std::nullopt;
  std::int64_t v = 0;
  for (QChar c : resto) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    v = v * 10 + (c.unicode() - '0');
  }
  return v;
}

Leido<Equipo> Equipo::fromJson(const QJsonObject& o) {
  Lector l{o, {}};
  Equipo e;
  e.displayId = l.numeroRequerido("display_id");
  e.platform = l.texto("platform").value_or(QString());
  e.online = l.cierto("online");
  e.devId = l.texto("dev_id").value_or(QString());
  e.alias = l.texto("alias");
  if (enBlanco(e.alias)) e.alias.reset();
  e.icon = l.texto("icon");
  e.color = l.texto("color");
  e.favorite = l.cierto("favorite");
  auto ultima = o.value(QLatin1String("last_connected_at"));
  if (ultima.isString()) e.lastConnectedAt = fecha(ultima.toString());
  e.hostname = l.texto("hostname");
  if (l.fallo) return err(FormatoNoValido{*l.fallo});
  e.nombre = nombreDeEquipo(e.alias, e.hostname, e.displayId);
  return e;
}

Equipo Equipo::con(const Valor& alias_, const Valor& color_, const Valor& icon_, std::optional<bool> favorite_) const {
  Equipo e = *this;
  if (alias_) e.alias = alias_();
  if (color_) e.color = color_();
  if (icon_) e.icon = icon_();
  if (favorite_) e.favorite = *favorite_;
  e.nombre = nombreDeEquipo(e.alias, e.hostname, e.displayId);
  return e;
}

Leido<Contacto> Contacto::fromJson(const QJsonObject& o) {
  Lector l{o, {}};
  Contacto c;
  c.displayId = l.numeroRequerido("display_id");
  c.name = l.textoRequerido("name");
  if (l.fallo) return err(FormatoNoValido{*l.fallo});
  return c;
}

std::optional<QString> Libreta::nombreDe(std::int64_t displayId) const {
  for (const auto& c : contactos) {
    if (c.displayId == displayId) return c.name;
  }
  return std::nullopt;
}

Leido<PaginaEquipos> PaginaEquipos::fromJson(const QJsonObject& o) {
  auto lista = o.value(QLatin1String("devices"));
  if (!lista.isArray()) return err(FormatoNoValido{QStringLiteral("devices")});
  PaginaEquipos p;
  for (const auto& v : lista.toArray()) {
    if (!v.isObject()) return err(FormatoNoValido{QStringLiteral("devices")});
    auto e = Equipo::fromJson(v.toObject());
    if (!e) return err(std::move(e).error());
    p.equipos.push_back(std::move(*e));
  }
  Lector l{o, {}};
  p.total = l.numero("total").value_or(p.equipos.size());
  auto cursor = o.value(QLatin1String("next_cursor"));
  if (cursor.isString()) p.nextCursor = cursor.toString();
  if (l.fallo) return err(FormatoNoValido{*l.fallo});
  return p;
}

Leido<AccesoReciente> AccesoReciente::fromJson(const QJsonObject& o) {
  Lector l{o, {}};
  AccesoReciente a;
  a.id = l.textoRequerido("id");
  // The side's name: its alias, else its hostname, else its display ID.
  auto lado = [&](const char* k, std::optional<std::int64_t>* displayId, bool* propio) -> QString {
    auto v = o.value(QLatin1String(k));
    QJsonObject s = v.isObject() ? v.toObject() : QJsonObject();
    if (!v.isUndefined() && !v.isNull() && !v.isObject()) l.falla(k);
    Lector ls{s, {}};
    auto nombre = ls.presente("alias") ? ls.texto("alias") : ls.texto("hostname");
    auto numero = ls.numero("display_id");
    if (ls.fallo) l.falla(k);
    if (displayId != nullptr) *displayId = numero;
    if (propio != nullptr) *propio = ls.cierto("own");
    if (nombre && !nombre->isEmpty()) return *nombre;
    if (numero) return QStringLiteral("ID ") + formatearDisplayId(*numero);
    return QStringLiteral("Equipo desconocido");
  };
  a.viewer = lado("viewer", nullptr, nullptr);
  a.host = lado("host", &a.hostDisplayId, &a.hostOwn);
  auto user = o.value(QLatin1String("user"));
  if (user.isObject()) {
    QJsonObject u = user.toObject();
    Lector lu{u, {}};
    a.userEmail = lu.texto("email");
    if (lu.fallo) l.falla("user");
  }
  a.intent = l.texto("intent").value_or(QString());
  a.status = l.texto("status").value_or(QString());
  l.texto("authz");
  l.texto("path");
  auto creado = fecha(l.texto("created_at"));
  if (!creado) l.falla("created_at");
  a.createdAt = creado.value_or(QDateTime());
  a.durationS = l.numero("duration_s");
  if (l.fallo) return err(FormatoNoValido{*l.fallo});
  return a;
}

std::optional<QString> AccesoReciente::duracion() const {
  if (!durationS) return std::nullopt;
  const std::int64_t d = *durationS;
  if (d < 60) return QString::number(d) + QStringLiteral(" s");
  if (d < 3600) return QString::number(d / 60) + QStringLiteral(" min");
  return QString::number(d / 3600) + QStringLiteral(" h ") + QString::number((d % 3600) / 60) +
         QStringLiteral(" min");
}

Leido<ResumenFlota> ResumenFlota::fromJson(const QJsonObject& o) {
  std::optional<QString> fallo;
  auto cuenta = [&](const char* grupo, const char* k) -> std::optional<std::int64_t> {
    auto g = o.value(QLatin1String(grupo));
    if (!g.isObject()) {
      if (!g.isUndefined() && !g.isNull() && !fallo) fallo = QString::fromLatin1(grupo);
      return std::nullopt;
    }
    QJsonObject go = g.toObject();
    Lector l{go, {}};
    auto n = l.numero(k);
    if (l.fallo && !fallo) fallo = QString::fromLatin1(grupo);
    return n;
  };
  ResumenFlota r;
  r.devicesTotal = cuenta("devices", "total");
  r.devicesOnline = cuenta("devices", "online");
  r.unattendedCurrent = cuenta("unattended", "current");
  r.sessionsCurrent = cuenta("sessions", "current");
  if (fallo) return err(FormatoNoValido{*fallo});
  return r;
}

}  // namespace varko::app
