// The video plugin: the app's texture objects that decode H.264 access units
// on a thread each and keep their newest picture for the video items, called
// through one channel (create, feed, snapshot, dispose) whose answers and
// callbacks ("size", "error") come on the GUI thread.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <variant>

#include "varko/app/canal_video.hpp"
#include "varko/video/h264_decoder.hpp"

namespace varko::app {

class VarkoVideoPlugin;

// One displayed stream. Lives on the GUI thread; decodes on its own thread.
class TexturaVideo : public std::enable_shared_from_this<TexturaVideo> {
 public:
  // Access units waiting for the decoder, at most. A decoder slower than
  // the stream drops what waits up to the next key frame instead of
  // falling further behind.
  static constexpr std::size_t kPendientesMax = 8;

  TexturaVideo(qint64 id, VarkoVideoPlugin* plugin);
  ~TexturaVideo();
  TexturaVideo(const TexturaVideo&) = delete;
  TexturaVideo& operator=(const TexturaVideo&) = delete;

  void arrancar();
  void alimentar(BytesDeCanal unidad, qint64 pts);
  // Nothing more is decoded or reported; the thread closes the decoder and ends.
  void cerrar();

  qint64 id() const { return id_; }
  qint64 cuenta() const;
  bool cerrada() const;
  std::shared_ptr<const QImage> ultimo() const;
  // Access units dropped because the decoder was behind, and the most that
  // ever waited at once.
  std::uint64_t descartadas() const;
  std::size_t pendientesMaximas() const;

 private:
  struct Trabajo {
    BytesDeCanal unidad;
    qint64 pts = 0;
  };
  void bucle();
  void procesar(const Trabajo& t);

  const qint64 id_;
  VarkoVideoPlugin* const plugin_;
  std::thread hilo_;
  // The decoder and what is reported; used only on hilo_.
  video::H264Decoder decodificador_;
  int anchoAvisado_ = 0;
  int altoAvisado_ = 0;
  bool enError_ = false;

  mutable std::mutex cerrojo_;
  std::condition_variable hay_trabajo_;
  std::deque<Trabajo> pendientes_;
  bool saltando_ = false;  // dropping units up to the next key frame
  bool atrasado_ = false;  // in a run of drops (warned once)
  std::uint64_t descartadas_ = 0;
  std::size_t pendientesMaximas_ = 0;
  std::shared_ptr<const QImage> ultimo_;
  qint64 cuenta_ = 0;
  bool cerrada_ = false;
};

class VarkoVideoPlugin : public QObject, public CanalDeVideo {
  Q_OBJECT
 public:
  explicit VarkoVideoPlugin(QObject* parent = nullptr);
  ~VarkoVideoPlugin() override;

  // The one plugin of the process (for the video items), or null.
  static VarkoVideoPlugin* actual();

  // One call of the channel; `responder` runs on the GUI thread, at once or
  // (snapshot) later, and not at all once the plugin is gone.
  void invocar(const QString& metodo, const QVariant& args, std::function<void(ResultadoDeCanal)> responder) override;
  // The callbacks, also emitted as `llamada`.
  void alLlamar(std::function<void(const QString& metodo, const QVariantMap& args)> manejador) override;

  // The live texture with this id, or null (GUI thread).
  std::shared_ptr<TexturaVideo> textura(qint64 id) const;
  // Decoding threads still running (live and closing textures).
  std::size_t hilos() const { return vivas_.size() + cerrando_.size(); }

 signals:
  // A callback to the app: "size" {id, w, h} or "error" {id, message}.
  void llamada(const QString& metodo, const QVariantMap& args);
  // A new picture of texture `id` is ready.
  void fotogramaDisponible(qint64 id);

 private:
  friend class TexturaVideo;
  // From a texture's thread: run `f` on the GUI thread while the texture is
  // live.
  void enGui(std::weak_ptr<TexturaVideo> t, std::function<void(TexturaVideo&)> f);
  void terminada(qint64 id);

  QMetaObject::Connection manejador_;
  std::map<qint64, std::shared_ptr<TexturaVideo>> vivas_;
  std::map<qint64, std::shared_ptr<TexturaVideo>> cerrando_;
  qint64 siguiente_ = 1;
  struct Puerta;
  std::shared_ptr<Puerta> puerta_;
};

}  // namespace varko::app

