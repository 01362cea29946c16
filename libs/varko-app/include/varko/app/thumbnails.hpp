// One JPEG thumbnail of the remote screen per device, by display ID, kept as
// files in the app's data folder ("miniaturas/<display id>.jpg", 0600 in a
// 0700 folder), so that the device lists show what a device's screen looked
// like in the last session. Every store and delete of an ID raises its
// version, so that the UI's image cache takes the new picture.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace varko::app {

// The image handed to the UI: the file and the version it was made for.
struct ImagenDeMiniatura {
  std::int64_t displayId = 0;
  QString ruta;
  std::uint64_t version = 0;

  // The image provider's id: "<display id>/<version>".
  QString id() const { return QString::number(displayId) + QLatin1Char('/') + QString::number(version); }
  bool operator==(const ImagenDeMiniatura&) const = default;
};

class Miniaturas : public QObject {
  Q_OBJECT
 public:
  // The store of the thumbnails under `carpeta` (not created here).
  explicit Miniaturas(QString carpeta, QObject* parent = nullptr);
  // The app's one store, in its data folder's "miniaturas".
  static Miniaturas& instancia();

  std::optional<ImagenDeMiniatura> de(std::int64_t displayId);
  // Writes on the store's worker thread through a fresh temporary file
  // renamed over the ID's file, so that a reader never sees part of a
  // picture; stores and deletes run in the order they were asked for, so the
  // last one wins. Empty bytes do nothing; a failed write changes nothing
  // and tells nobody.
  void guardar(std::int64_t displayId, QByteArray jpeg);
  void borrar(std::int64_t displayId);
  const QString& carpeta() const { return carpeta_; }
  QString archivoDe(std::int64_t displayId) const;
  // Waits until the file work asked for so far is done (tests); its notices
  // are then queued on the GUI thread.
  void esperarTrabajo() { trabajo_.waitForDone(); }

 signals:
  // After each store or delete that changed something.
  void cambiado();

 private:
  void leerCarpeta();
  void anotar(std::int64_t displayId, bool guardado);

  QString carpeta_;
  std::optional<std::set<std::int64_t>> conocidos_;
  std::map<std::int64_t, std::uint64_t> versiones_;
  QThreadPool trabajo_;  // one thread: file work in order
};

}  // namespace varko::app
