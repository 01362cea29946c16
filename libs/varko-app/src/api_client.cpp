#include "varko/app/api_client.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

namespace varko::app {
namespace {

using Cuerpo = Result<QJsonObject, ApiError>;

ApiError deFormato(const QString& detalle) {
  return ApiError{ApiError::Tipo::formato, QStringLiteral("Respuesta del servidor no válida (") + detalle + ')',
                  std::nullopt, std::nullopt};
}

// The charset parameter of a Content-Type value, lower-case; empty when none.
QByteArray charsetDe(const QByteArray& contentType) {
  for (const QByteArray& parte : contentType.split(';')) {
    QByteArray p = parte.trimmed();
    if (p.toLower().startsWith("charset=")) {
      QByteArray v = p.mid(8).trimmed();
      if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
      return v.toLower();
    }
  }
  return {};
}

Cabeceras conToken(const SecretBytes& token, bool json) {
  Cabeceras h;
  QByteArray valor("Bearer ");
  valor.append(reinterpret_cast<const char*>(token.data()), static_cast<qsizetype>(token.size()));
  h.push_back({"Authorization", valor});
  if (json) h.push_back({"Content-Type", "application/json"});
  return h;
}

QByteArray compacto(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

QJsonValue textoONulo(const std::optional<QString>& s) { return s ? QJsonValue(*s) : QJsonValue(QJsonValue::Null); }

// Hands the decoded object of an answer to `leer`, whose result completes the
// call.
template <class T, class F>
AlResponder responder(AlTerminar<T> hecho, F leer) {
  return [hecho = std::move(hecho), leer = std::move(leer)](Result<RespuestaHttp, FalloHttp> r) {
    if (!r) {
      hecho(err(ApiError{ApiError::Tipo::transporte, r.error().mensaje, std::nullopt, std::nullopt}));
      return;
    }
    auto cuerpo = decodificar(*r);
    if (!cuerpo) {
      hecho(err(std::move(cuerpo).error()));
      return;
    }
    hecho(leer(*cuerpo));
  };
}

template <class T>
Result<T, ApiError> modelo(Leido<T> leido) {
  if (!leido) return err(deFormato(leido.error().miembro));
  return std::move(*leido);
}

AlResponder sinValor(AlTerminar<Nada> hecho) {
  return responder<Nada>(std::move(hecho), [](const QJsonObject&) -> Result<Nada, ApiError> { return Nada{}; });
}

QByteArray codificar(const QString& s) { return QUrl::toPercentEncoding(s); }

}  // namespace

QString mensajeDeError(const std::optional<QString>& codigo, int status) {
  static const QList<QPair<QString, QString>> tabla = {
      {"invalid_credentials", QStringLiteral("Correo o contraseña incorrectos")},
      {"totp_required", QStringLiteral("Falta el código de verificación en dos pasos")},
      {"email_not_verified",
       QStringLiteral("Confirma tu correo antes de entrar: busca el mensaje que te enviamos al registrarte")},
      {"rate_limited", QStringLiteral("Demasiados intentos, espera un momento")},
      {"alias_taken", QStringLiteral("Ya hay otro equipo con ese nombre")},
      {"invalid_alias", QStringLiteral("El nombre no es válido (máximo 64 caracteres)")},
      {"role_forbidden", QStringLiteral("Tu rol no permite editar equipos")},
      {"device_not_found", QStringLiteral("El equipo ya no existe")},
      {"invalid_name", QStringLiteral("El nombre no es válido (de 1 a 64 caracteres)")},
      {"invalid_display_id", QStringLiteral("El ID tiene que ser de nueve dígitos")},
  };
  if (codigo) {
    for (const auto& [c, m] : tabla) {
      if (c == *codigo) return m;
    }
  }
  return QStringLiteral("Error del servidor (%1)").arg(status);
}

Result<QJsonObject, ApiError> decodificar(const RespuestaHttp& r) {
  QByteArray charset = charsetDe(r.cabecera("Content-Type"));
  if (charset.isEmpty()) charset = "utf-8";
  QStringDecoder decoder(charset.constData(), QStringDecoder::Flag::Stateless);
  if (!decoder.isValid()) return err(deFormato(QStringLiteral("juego de caracteres ") + QString::fromLatin1(charset)));
  const QString texto = decoder.decode(r.cuerpo);
  if (decoder.hasError()) return err(deFormato(QStringLiteral("texto no válido")));
  QJsonObject objeto;
  if (!texto.isEmpty()) {
    QJsonParseError e{};
    const QJsonDocument doc = QJsonDocument::fromJson(texto.toUtf8(), &e);
    if (e.error != QJsonParseError::NoError) return err(deFormato(QStringLiteral("no es JSON")));
    if (!doc.isObject()) return err(deFormato(QStringLiteral("no es un objeto")));
    objeto = doc.object();
  }
  if (r.status >= 200 && r.status <= 299) return objeto;
  std::optional<QString> codigo;
  if (auto v = objeto.value(QLatin1String("error")); v.isString()) codigo = v.toString();
  return err(ApiError{ApiError::Tipo::servicio, mensajeDeError(codigo, r.status), codigo, r.status});
}

ApiClient::ApiClient(QString base, std::shared_ptr<ClienteHttp> http) : base_(std::move(base)), http_(std::move(http)) {}

std::optional<QUrl> ApiClient::url(std::initializer_list<QString> segmentos) const {
  QByteArray ruta = base_.toUtf8();
  for (const QString& s : segmentos) {
    if (s.isEmpty()) return std::nullopt;
    ruta += '/';
    ruta += codificar(s);
  }
  return QUrl::fromEncoded(ruta, QUrl::StrictMode);
}

namespace {
template <class T>
void sinRuta(const AlTerminar<T>& hecho) {
  hecho(err(ApiError{ApiError::Tipo::formato, QStringLiteral("Falta un identificador en la ruta"), std::nullopt,
                     std::nullopt}));
}
}  // namespace

void ApiClient::login(const QString& email, const SecretBytes& password, AlTerminar<SecretBytes> hecho) {
  // The body is made by hand so that the password is in no JSON tree.
  QByteArray cuerpo = "{\"email\":" + QJsonDocument(QJsonArray{email}).toJson(QJsonDocument::Compact).mid(1);
  cuerpo.chop(1);
  {
    QJsonArray tmp{QString::fromUtf8(reinterpret_cast<const char*>(password.data()),
                                     static_cast<qsizetype>(password.size()))};
    QByteArray p = QJsonDocument(tmp).toJson(QJsonDocument::Compact);
    cuerpo += ",\"password\":" + p.mid(1, p.size() - 2) + '}';
    wipe(p.data(), static_cast<std::size_t>(p.size()));
  }
  auto u = url({QStringLiteral("v1"), QStringLiteral("auth"), QStringLiteral("login")});
  http_->post(*u, {{"Content-Type", "application/json"}}, cuerpo,
              responder<SecretBytes>(std::move(hecho), [](const QJsonObject& o) -> Result<SecretBytes, ApiError> {
                auto t = o.value(QLatin1String("access_token"));
                if (!t.isString()) return err(deFormato(QStringLiteral("access_token")));
                return SecretBytes(t.toString().toStdString());
              }));
  wipe(cuerpo.data(), static_cast<std::size_t>(cuerpo.size()));
}

void ApiClient::primeraOrg(const SecretBytes& token, AlTerminar<QString> hecho) {
  http_->get(*url({QStringLiteral("v1"), QStringLiteral("orgs")}), conToken(token, false),
             responder<QString>(std::move(hecho), [](const QJsonObject& o) -> Result<QString, ApiError> {
               auto orgs = o.value(QLatin1String("orgs"));
               if (!orgs.isArray()) return err(deFormato(QStringLiteral("orgs")));
               if (orgs.toArray().isEmpty()) {
                 return err(ApiError{ApiError::Tipo::servicio, QStringLiteral("La cuenta no tiene organizaciones"),
                                     std::nullopt, std::nullopt});
               }
               auto id = orgs.toArray().first().toObject().value(QLatin1String("id"));
               if (!id.isString()) return err(deFormato(QStringLiteral("id")));
               return id.toString();
             }));
}

void ApiClient::equipos(const SecretBytes& token, const QString& org, const std::optional<QString>& cursor,
                        const std::optional<QString>& platform, const QString& busqueda, VistaEquipos vista,
                        AlTerminar<PaginaEquipos> hecho) {
  auto u = url({QStringLiteral("v1"), QStringLiteral("org"), org, QStringLiteral("devices")});
  if (!u) return sinRuta(hecho);
  QByteArray q = "limit=40";
  auto agregar = [&](const char* n, const QString& v) { q += QByteArray("&") + n + '=' + codificar(v); };
  const QString texto = busqueda.trimmed();
  if (!texto.isEmpty()) agregar("q", texto);
  if (platform) agregar("platform", *platform);
  if (cursor) agregar("cursor", *cursor);
  switch (vista) {
    case VistaEquipos::todos: agregar("sort", QStringLiteral("relevance")); break;
    case VistaEquipos::favoritos:
      agregar("favorite", QStringLiteral("true"));
      agregar("sort", QStringLiteral("relevance"));
      break;
    case VistaEquipos::recientes: agregar("recent", QStringLiteral("true")); break;
    case VistaEquipos::enLinea:
      agregar("status", QStringLiteral("online"));
      agregar("sort", QStringLiteral("name"));
      break;
  }
  u->setQuery(QString::fromLatin1(q), QUrl::StrictMode);
  http_->get(*u, conToken(token, false),
             responder<PaginaEquipos>(std::move(hecho),
                                      [](const QJsonObject& o) { return modelo(PaginaEquipos::fromJson(o)); }));
}

void ApiClient::libreta(const SecretBytes& token, const QString& org, AlTerminar<Libreta> hecho) {
  auto u = url({QStringLiteral("v1"), QStringLiteral("org"), org, QStringLiteral("contacts")});
  if (!u) return sinRuta(hecho);
  http_->get(*u, conToken(token, false),
             responder<Libreta>(std::move(hecho), [](const QJsonObject& o) -> Result<Libreta, ApiError> {
               Libreta l;
               auto lista = o.value(QLatin1String("contacts"));
               if (lista.isUndefined() || lista.isNull()) return l;
               if (!lista.isArray()) return err(deFormato(QStringLiteral("contacts")));
               for (const auto& v : lista.toArray()) {
                 if (!v.isObject()) return err(deFormato(QStringLiteral("contacts")));
                 auto c = modelo(Contacto::fromJson(v.toObject()));
                 if (!c) return err(std::move(c).error());
                 l.contactos.push_back(std::move(*c));
               }
               return l;
             }));
}

void ApiClient::guardarContacto(const SecretBytes& token, const QString& org, std::int64_t displayId,
                                const QString& name, AlTerminar<Nada> hecho) {
  auto u = url({QStringLiteral("v1"), QStringLiteral("org"), org, QStringLiteral("contacts"),
                QString::number(displayId)});
  if (!u) return sinRuta(hecho);
  http_->put(*u, conToken(token, true), compacto(QJsonObject{{"name", name}}), sinValor(std::move(hecho)));
}

void ApiClient::quitarContacto(const SecretBytes& token, const QString& org, std::int64_t displayId,
                               AlTerminar<Nada> hecho) {
  auto u = url({QStringLiteral("v1"), QStringLiteral("org"), org, QStringLiteral("contacts"),
                QString::number(displayId)});
  if (!u) return sinRuta(hecho);
  http_->del(*u, conToken(token, false), sinValor(std::move(hecho)));
}

void ApiClient::marcarFavorito(const SecretBytes& token, const QString& org, const QString& devId, bool on,
                               AlTerminar<Nada> hecho) {
  auto u = url({QStringLiteral("v1"), QStringLiteral("org"), org, QStringLiteral("devices"), devId,
                QStringLiteral("favorite")});
  if (!u) return sinRuta(hecho);
  if (on) {
    http_->put(*u, conToken(token, false), std::nullopt, sinValor(std::move(hecho)));
  } else {
    http_->del(*u, conToken(token, false), sinValor(std::move(hecho)));
  }
}

void ApiClient::editarEquipo(const SecretBytes& token, const QString& org, const QString& devId,
                             const std::optional<QString>& alias, const std::optional<QString>& color,
                             const std::optional<QString>& icon, AlTerminar<Nada> hecho) {
  auto u = url({QStringLiteral("v1"), QStringLiteral("org"), org, QStringLiteral("devices"), devId});
  if (!u) return sinRuta(hecho);
  // Members in this order: alias, icon, color (QJsonObject would sort them).
  QByteArray cuerpo = "{\"alias\":";
  auto valor = [](const std::optional<QString>& s) {
    QByteArray a = QJsonDocument(QJsonArray{textoONulo(s)}).toJson(QJsonDocument::Compact);
    return a.mid(1, a.size() - 2);
  };
  cuerpo += valor(alias) + ",\"icon\":" + valor(icon) + ",\"color\":" + valor(color) + '}';
  http_->patch(*u, conToken(token, true), cuerpo, sinValor(std::move(hecho)));
}

void ApiClient::accesos(const SecretBytes& token, const QString& org, AlTerminar<QList<AccesoReciente>> hecho) {
  auto u = url({QStringLiteral("v1"), QStringLiteral("org"), org, QStringLiteral("sessions")});
  if (!u) return sinRuta(hecho);
  u->setQuery(QStringLiteral("limit=10"));
  http_->get(*u, conToken(token, false),
             responder<QList<AccesoReciente>>(
                 std::move(hecho), [](const QJsonObject& o) -> Result<QList<AccesoReciente>, ApiError> {
                   QList<AccesoReciente> out;
                   auto lista = o.value(QLatin1String("sessions"));
                   if (lista.isUndefined() || lista.isNull()) return out;
                   if (!lista.isArray()) return err(deFormato(QStringLiteral("sessions")));
                   for (const auto& v : lista.toArray()) {
                     if (!v.isObject()) return err(deFormato(QStringLiteral("sessions")));
                     auto a = modelo(AccesoReciente::fromJson(v.toObject()));
                     if (!a) return err(std::move(a).error());
                     out.push_back(std::move(*a));
                   }
                   return out;
                 }));
}

void ApiClient::resumen(const SecretBytes& token, const QString& org, AlTerminar<ResumenFlota> hecho) {
  auto u = url({QStringLiteral("v1"), QStringLiteral("org"), org, QStringLiteral("summary")});
  if (!u) return sinRuta(hecho);
  http_->get(*u, conToken(token, false),
             responder<ResumenFlota>(std::move(hecho),
                                     [](const QJsonObject& o) { return modelo(ResumenFlota::fromJson(o)); }));
}

void ApiClient::cerrar() {
  if (http_) http_->close();
}

}  // namespace varko::app
