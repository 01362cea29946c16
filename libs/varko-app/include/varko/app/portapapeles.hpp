// Plain text between the local clipboard and a remote session: sent on the
// user's request, written for every text the remote side sends.
#pragma once

#include <QString>

#include <functional>
#include <optional>

#include "varko/app/session_client.hpp"

namespace varko::app {

enum class ResultadoPortapapeles { enviado, vacio, demasiadoGrande, fallo };
QString nombre(ResultadoPortapapeles r);

class PortapapelesSync {
 public:
  // The most UTF-8 bytes one send carries.
  static constexpr qsizetype kMaxBytes = 1024 * 1024;

  // Each takes a callback; a reader answers the clipboard's text (none when
  // it holds no text) or false when reading failed.
  using Lector = std::function<void(std::function<void(bool ok, std::optional<QString> texto)>)>;
  using Escritor = std::function<void(const QString& texto, std::function<void(bool ok)>)>;

  // The system clipboard (QClipboard::Clipboard).
  PortapapelesSync();
  PortapapelesSync(Lector lector, Escritor escritor);

  void enviar(const std::function<Enviado(const QString&)>& envio, std::function<void(ResultadoPortapapeles)> hecho) const;
  void recibir(const QString& texto, std::function<void(bool)> hecho) const;

 private:
  Lector lector_;
  Escritor escritor_;
};

}  // namespace varko::app
