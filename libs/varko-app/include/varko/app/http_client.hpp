// The HTTP client the app's REST client sends through: one operation, send,
// that answers each request later on the GUI thread, and the shorthands the
// REST client calls. Two implementations: the direct HTTPS client below and
// the session bridge's client that passes requests through the sidecar.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "varko/base/result.hpp"
#include "varko/tls/pinned.hpp"

class QNetworkAccessManager;

namespace varko::app {

using Cabeceras = QList<QPair<QByteArray, QByteArray>>;

struct PeticionHttp {
  QByteArray metodo;
  QUrl url;
  Cabeceras cabeceras;
  std::optional<QByteArray> cuerpo;
};

struct RespuestaHttp {
  int status = 0;
  Cabeceras cabeceras;
  QByteArray cuerpo;
  PeticionHttp peticion;

  // The value of a header (case-insensitive name); empty when absent.
  QByteArray cabecera(const QByteArray& nombre) const;
};

// The request got no answer: the connection, TLS or the pins failed, or the
// sidecar could not pass it on.
struct FalloHttp {
  QString mensaje;
  QUrl url;
};

using AlResponder = std::function<void(Result<RespuestaHttp, FalloHttp>)>;

class ClienteHttp {
 public:
  virtual ~ClienteHttp() = default;
  // Answers exactly once, never before send returns.
  virtual void send(PeticionHttp peticion, AlResponder alResponder) = 0;
  virtual void close() {}

  void get(const QUrl& url, const Cabeceras& h, AlResponder r) { send({"GET", url, h, std::nullopt}, std::move(r)); }
  void post(const QUrl& url, const Cabeceras& h, const QByteArray& body, AlResponder r) {
    send({"POST", url, h, body}, std::move(r));
  }
  void put(const QUrl& url, const Cabeceras& h, std::optional<QByteArray> body, AlResponder r) {
    send({"PUT", url, h, std::move(body)}, std::move(r));
  }
  void patch(const QUrl& url, const Cabeceras& h, const QByteArray& body, AlResponder r) {
    send({"PATCH", url, h, body}, std::move(r));
  }
  void del(const QUrl& url, const Cabeceras& h, AlResponder r) { send({"DELETE", url, h, std::nullopt}, std::move(r)); }
};

// The certificates of SSL_CERT_FILE and SSL_CERT_DIR when set: OpenSSL's own
// variables, which Qt does not read.
QList<QSslCertificate> certificadosDelEntorno();

// HTTPS straight to the service over QNetworkAccessManager. Every connection
// must present a chain valid for the system's authorities (and those of
// SSL_CERT_FILE/SSL_CERT_DIR) whose leaf key is one of the pins; the pins are
// checked once the handshake is done and before any byte of the request is
// written, and a connection that fails them is dropped with the request
// unsent. GUI thread only.
class ClienteHttps final : public ClienteHttp {
 public:
  explicit ClienteHttps(tls::PinSet pins);
  ~ClienteHttps() override;
  void send(PeticionHttp peticion, AlResponder alResponder) override;
  void close() override;

 private:
  tls::PinSet pins_;
  QList<QSslCertificate> cas_;
  std::unique_ptr<QNetworkAccessManager> red_;
};

}  // namespace varko::app
