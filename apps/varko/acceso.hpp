// The sign-in screen's state and the links it opens: the form is checked
// only when the member presses "Entrar", the sign-in goes straight to the
// service over HTTPS, and the console links open in the desktop's browser.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "varko/app/api_client.hpp"
#include "varko/base/secret.hpp"

namespace varko::app {

// The console page of `seccion` ("registro", "olvide") under the console
// address `consola`: https, or http on 127.0.0.1 or localhost only; the path
// ends in "/" and the fragment is "/<seccion>". None when the address does
// not parse, has no host or another scheme.
std::optional<QUrl> enlaceDeConsola(const QString& consola, const QString& seccion);

// Opens an http or https URL in the desktop's browser; false for any other
// scheme or when no browser could be started.
bool abrirEnNavegador(const QUrl& url);

// What a successful sign-in hands to the main window.
struct Entrada {
  SecretBytes token;
  QString org;
  QString email;
  SecretBytes password;
};

class Acceso : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool ocupado READ ocupado NOTIFY cambio)
  Q_PROPERTY(QString error READ error NOTIFY cambio)
  Q_PROPERTY(QString errorCorreo READ errorCorreo NOTIFY cambio)
  Q_PROPERTY(QString errorContrasena READ errorContrasena NOTIFY cambio)
  Q_PROPERTY(bool conEnlaces READ conEnlaces CONSTANT)

 public:
  using Abridor = std::function<bool(const QUrl&)>;
  // `api`: the screen's own client, straight to the service; closed when
  // the screen goes.
  Acceso(std::shared_ptr<ApiClient> api, QString consola, Abridor abrir = abrirEnNavegador,
         QObject* parent = nullptr);
  ~Acceso() override;

  bool ocupado() const { return ocupado_; }
  QString error() const { return error_; }
  QString errorCorreo() const { return errorCorreo_; }
  QString errorContrasena() const { return errorContrasena_; }
  bool conEnlaces() const { return registro_ && olvide_; }

  // Checks the form; when it holds, signs in and asks for the first
  // organisation. The password is taken as typed.
  Q_INVOKABLE void entrar(const QString& correo, const QString& contrasena);
  // "registro" or "olvide".
  Q_INVOKABLE void abrirConsola(const QString& seccion);

  // The last successful sign-in, taken once.
  std::optional<Entrada> tomarEntrada();

 signals:
  void cambio();
  void entrado();

 private:
  void fallar(const QString& texto);

  std::shared_ptr<ApiClient> api_;
  Abridor abrir_;
  std::optional<QUrl> registro_;
  std::optional<QUrl> olvide_;
  bool ocupado_ = false;
  QString error_;
  QString errorCorreo_;
  QString errorContrasena_;
  std::optional<Entrada> entrada_;
  // Answers that arrive after the screen went are dropped.
  std::shared_ptr<bool> vivo_ = std::make_shared<bool>(true);
};

}  // namespace varko::app
