#include "varko/app/http_client.hpp"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>

#include <memory>

namespace varko::app {

QByteArray RespuestaHttp::cabecera(const QByteArray& nombre) const {
  for (const auto& [n, v] : cabeceras) {
    if (n.compare(nombre, Qt::CaseInsensitive) == 0) return v;
  }
  return {};
}

QList<QSslCertificate> certificadosDelEntorno() {
  QList<QSslCertificate> out;
  const QByteArray file = qgetenv("SSL_CERT_FILE");
  if (!file.isEmpty()) out += QSslCertificate::fromPath(QString::fromLocal8Bit(file), QSsl::Pem);
  const QByteArray dir = qgetenv("SSL_CERT_DIR");
  if (!dir.isEmpty()) {
    for (const auto& d : QString::fromLocal8Bit(dir).split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
      out += QSslCertificate::fromPath(QDir(d).filePath(QStringLiteral("*")), QSsl::Pem,
                                       QSslCertificate::PatternSyntax::Wildcard);
    }
  }
  return out;
}

ClienteHttps::ClienteHttps(tls::PinSet pins)
    : pins_(pins),
      cas_(QSslConfiguration::systemCaCertificates() + certificadosDelEntorno()),
      red_(std::make_unique<QNetworkAccessManager>()) {}

ClienteHttps::~ClienteHttps() = default;

void ClienteHttps::close() {
  if (red_) red_->clearConnectionCache();
}

void ClienteHttps::send(PeticionHttp peticion, AlResponder alResponder) {
  QNetworkRequest req(peticion.url);
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.setCaCertificates(cas_);
  conf.setProtocol(QSsl::TlsV1_2OrLater);
  conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
  req.setSslConfiguration(conf);
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // One protocol whose handshake signal comes before anything is written.
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  for (const auto& [n, v] : peticion.cabeceras) req.setRawHeader(n, v);

  QNetworkReply* reply = peticion.cuerpo ? red_->sendCustomRequest(req, peticion.metodo, *peticion.cuerpo)
                                         : red_->sendCustomRequest(req, peticion.metodo);
  auto rechazada = std::make_shared<bool>(false);
  // Emitted after the handshake and before the request is written; aborting
  // here sends nothing.
  QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply, rechazada, pins = pins_] {
    const auto der = reply->sslConfiguration().peerCertificate().toDer();
    const auto hash = tls::spki_sha256(ByteView(reinterpret_cast<const std::uint8_t*>(der.constData()),
                                                static_cast<std::size_t>(der.size())));
    if (!hash || !pins.contains(*hash)) {
      *rechazada = true;
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, reply,
                   [reply, rechazada, peticion = std::move(peticion), alResponder = std::move(alResponder)]() mutable {
                     reply->deleteLater();
                     const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                     if (*rechazada) {
                       alResponder(err(FalloHttp{QStringLiteral("la clave del servidor no es la esperada"),
                                                 peticion.url}));
                       return;
                     }
                     if (!status.isValid()) {
                       alResponder(err(FalloHttp{reply->errorString(), peticion.url}));
                       return;
                     }
                     RespuestaHttp r;
                     r.status = status.toInt();
                     for (const auto& p : reply->rawHeaderPairs()) r.cabeceras.push_back(p);
                     r.cuerpo = reply->readAll();
                     r.peticion = std::move(peticion);
                     alResponder(std::move(r));
                   });
}

}  // namespace varko::app
