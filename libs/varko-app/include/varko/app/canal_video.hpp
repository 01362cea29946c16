// The channel between the app's session layer and its video plugin: calls
// ("create", "feed", "snapshot", "dispose") answered on the GUI thread, and
// the plugin's callbacks ("size", "error"). The plugin lives with the app's
// window; the session layer sees only this interface.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>

namespace varko::app {

// Bytes handed over the channel without a copy: a part of a shared buffer.
struct BytesDeCanal {
  std::shared_ptr<const QByteArray> datos;
  qsizetype inicio = 0;
  qsizetype largo = 0;

  std::span<const std::uint8_t> span() const;
};

struct FalloDeCanal {
  QString codigo;
  QString mensaje;
  QVariant detalles;
};
struct NoImplementado {};
// A value (an invalid QVariant for null), an error, or "not implemented".
using ResultadoDeCanal = std::variant<QVariant, FalloDeCanal, NoImplementado>;

class CanalDeVideo {
 public:
  virtual ~CanalDeVideo() = default;
  // One call; `responder` runs on the GUI thread, at once or later, and not
  // at all once the channel is gone.
  virtual void invocar(const QString& metodo, const QVariant& args, std::function<void(ResultadoDeCanal)> responder) = 0;
  // Where the plugin's callbacks go (one handler; a new one replaces it).
  virtual void alLlamar(std::function<void(const QString& metodo, const QVariantMap& args)> manejador) = 0;
};

}  // namespace varko::app

Q_DECLARE_METATYPE(varko::app::BytesDeCanal)
