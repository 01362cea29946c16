#include "acceso.hpp"

#include <QDesktopServices>

namespace varko::app {

std::optional<QUrl> enlaceDeConsola(const QString& consola, const QString& seccion) {
  QUrl url(consola.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  const QString esquema = url.scheme();
  const bool local = url.host() == QLatin1String("127.0.0.1") || url.host() == QLatin1String("localhost");
  if (esquema != QLatin1String("https") && !(esquema == QLatin1String("http") && local)) return std::nullopt;
  QString ruta = url.path();
  if (!ruta.endsWith(QLatin1Char('/'))) ruta += QLatin1Char('/');
  url.setPath(ruta);
  url.setFragment(QLatin1Char('/') + seccion);
  return url;
}

bool abrirEnNavegador(const QUrl& url) {
  if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) return false;
  return QDesktopServices::openUrl(url);
}

Acceso::Acceso(std::shared_ptr<ApiClient> api, QString consola, Abridor abrir, QObject* parent)
    : QObject(parent),
      api_(std::move(api)),
      abrir_(std::move(abrir)),
      registro_(enlaceDeConsola(consola, QStringLiteral("registro"))),
      olvide_(enlaceDeConsola(consola, QStringLiteral("olvide"))) {}

Acceso::~Acceso() {
  *vivo_ = false;
  if (api_) api_->cerrar();
}

void Acceso::entrar(const QString& correo, const QString& contrasena) {
  if (ocupado_) return;
  errorCorreo_ = correo.contains(QLatin1Char('@')) ? QString() : QStringLiteral("Correo no válido");
  errorContrasena_ = contrasena.isEmpty() ? QStringLiteral("Escribe tu contraseña") : QString();
  if (!errorCorreo_.isEmpty() || !errorContrasena_.isEmpty()) {
    emit cambio();
    return;
  }
  ocupado_ = true;
  error_.clear();
  emit cambio();
  const QString email = correo.trimmed();
  const QByteArray utf8 = contrasena.toUtf8();
  SecretBytes password(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  auto clave = std::make_shared<SecretBytes>(password.clone());
  std::weak_ptr<bool> vivo = vivo_;
  api_->login(email, password, [this, vivo, email, clave](Result<SecretBytes, ApiError> r) {
    if (vivo.expired() || !*vivo.lock()) return;
    if (!r) {
      fallar(r.error().tipo == ApiError::Tipo::transporte ? QStringLiteral("No se pudo conectar con el servidor")
                                                          : r.error().mensaje);
      return;
    }
    auto token = std::make_shared<SecretBytes>(std::move(r).value());
    api_->primeraOrg(*token, [this, vivo, email, clave, token](Result<QString, ApiError> o) {
      if (vivo.expired() || !*vivo.lock()) return;
      if (!o) {
        fallar(o.error().tipo == ApiError::Tipo::transporte ? QStringLiteral("No se pudo conectar con el servidor")
                                                            : o.error().mensaje);
        return;
      }
      entrada_ = Entrada{std::move(*token), o.value(), email, std::move(*clave)};
      ocupado_ = false;
      emit cambio();
      emit entrado();
    });
  });
}

void Acceso::fallar(const QString& texto) {
  error_ = texto;
  ocupado_ = false;
  emit cambio();
}

void Acceso::abrirConsola(const QString& seccion) {
  const auto& enlace = seccion == QLatin1String("registro") ? registro_ : olvide_;
  if (!enlace) return;
  error_.clear();
  emit cambio();
  if (!abrir_(*enlace)) {
    error_ = QStringLiteral("No se pudo abrir el navegador. Entra a ") + enlace->toString();
    emit cambio();
  }
}

std::optional<Entrada> Acceso::tomarEntrada() {
  auto e = std::move(entrada_);
  entrada_.reset();
  return e;
}

}  // namespace varko::app
