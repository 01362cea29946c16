// The app's own REST client of the service's organisation API: it builds each
// request, sends it through the HTTP client it is given, decodes the JSON
// answer into the models and turns every refusal into an ApiError with a
// Spanish message. Calls may overlap; each answers once, later, on the GUI
// thread.
#pragma once

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "varko/app/api_models.hpp"
#include "varko/app/http_client.hpp"
#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"

namespace varko::app {

struct ApiError {
  enum class Tipo {
    servicio,    // the service refused: status outside 200..299
    formato,     // an answer that is not JSON, not UTF-8 or of the wrong shape
    transporte,  // no answer at all (the HTTP client's failure, passed on)
  };
  Tipo tipo = Tipo::servicio;
  QString mensaje;
  std::optional<QString> codigo;
  std::optional<int> status;
};

// The message of a service error code, "Error del servidor (<status>)" for
// any other code or none.
QString mensajeDeError(const std::optional<QString>& codigo, int status);

template <class T>
using AlTerminar = std::function<void(Result<T, ApiError>)>;

struct Nada {};

class ApiClient {
 public:
  // `base`: the API's base URL without a trailing "/".
  ApiClient(QString base, std::shared_ptr<ClienteHttp> http);

  void login(const QString& email, const SecretBytes& password, AlTerminar<SecretBytes> hecho);
  void primeraOrg(const SecretBytes& token, AlTerminar<QString> hecho);
  void equipos(const SecretBytes& token, const QString& org, const std::optional<QString>& cursor,
               const std::optional<QString>& platform, const QString& busqueda, VistaEquipos vista,
               AlTerminar<PaginaEquipos> hecho);
  void libreta(const SecretBytes& token, const QString& org, AlTerminar<Libreta> hecho);
  void guardarContacto(const SecretBytes& token, const QString& org, std::int64_t displayId, const QString& name,
                       AlTerminar<Nada> hecho);
  void quitarContacto(const SecretBytes& token, const QString& org, std::int64_t displayId, AlTerminar<Nada> hecho);
  void marcarFavorito(const SecretBytes& token, const QString& org, const QString& devId, bool on,
                      AlTerminar<Nada> hecho);
  void editarEquipo(const SecretBytes& token, const QString& org, const QString& devId,
                    const std::optional<QString>& alias, const std::optional<QString>& color,
                    const std::optional<QString>& icon, AlTerminar<Nada> hecho);
  void accesos(const SecretBytes& token, const QString& org, AlTerminar<QList<AccesoReciente>> hecho);
  void resumen(const SecretBytes& token, const QString& org, AlTerminar<ResumenFlota> hecho);
  void cerrar();

 private:
  // The URL of a path made of segments, each percent-encoded; none when a
  // segment is empty.
  std::optional<QUrl> url(std::initializer_list<QString> segmentos) const;

  QString base_;
  std::shared_ptr<ClienteHttp> http_;
};

// The JSON object of an answer: body decoded by its charset (strict UTF-8
// when none is named), an empty body as {}, a non-2xx status as ApiError.
Result<QJsonObject, ApiError> decodificar(const RespuestaHttp& r);

}  // namespace varko::app
