// The app's handle on one texture of the video plugin: created through the
// channel, fed access units without waiting, asked for JPEG thumbnails, and
// closed. The plugin's "size" and "error" callbacks become the handle's
// notifiers (signals with the new values).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSizeF>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "varko/app/canal_video.hpp"
#include "varko/base/result.hpp"

namespace varko::app {

struct VarkoVideoException {
  QString mensaje;
  QString toString() const { return QStringLiteral("VarkoVideoException: ") + mensaje; }
};

class VarkoVideo : public QObject {
  Q_OBJECT
 public:
  // Feeds waiting for the plugin's answer, at most: past it the handle drops
  // access units up to the next key frame (the plugin itself bounds what
  // waits for its decoder).
  static constexpr int kEnVueloMax = 16;

  // The channel every handle uses (the app's plugin), or null: "vídeo no
  // disponible en esta plataforma".
  static void usarCanal(CanalDeVideo* canal);
  static void crear(std::function<void(Result<std::shared_ptr<VarkoVideo>, VarkoVideoException>)> hecho);
  // Live handles (created and not closed).
  static std::size_t vivos();

  ~VarkoVideo() override;

  qint64 textura() const { return id_; }
  const std::optional<QSizeF>& tamano() const { return tamano_; }
  const std::optional<QString>& error() const { return error_; }
  qint64 decodificados() const { return decodificados_; }
  bool cerrado() const { return cerrado_; }
  int enVuelo() const { return enVuelo_; }
  std::uint64_t descartados() const { return descartados_; }

  void alimentar(const BytesDeCanal& unidad, qint64 ptsUs, bool clave);
  // JPEG bytes at most 480 wide, or none.
  void miniatura(std::function<void(std::optional<QByteArray>)> hecho);
  void cerrar(std::function<void()> hecho = {});

 signals:
  void tamanoCambiado();
  void errorCambiado();

 private:
  explicit VarkoVideo(qint64 id);
  static void manejar(const QString& metodo, const QVariantMap& args);

  const qint64 id_;
  std::optional<QSizeF> tamano_;
  std::optional<QString> error_;
  qint64 decodificados_ = 0;
  bool cerrado_ = false;
  int enVuelo_ = 0;
  bool saltando_ = false;
  std::uint64_t descartados_ = 0;
  std::shared_ptr<bool> vivo_ = std::make_shared<bool>(true);
};

}  // namespace varko::app
