#include "varko/app/thumbnails.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>

#include <filesystem>

#include "carpetas.hpp"
#include "varko/app/data_folder.hpp"
#include "varko/base/files.hpp"

namespace varko::app {

Miniaturas::Miniaturas(QString carpeta, QObject* parent) : QObject(parent), carpeta_(std::move(carpeta)) {
  trabajo_.setMaxThreadCount(1);
}

Miniaturas& Miniaturas::instancia() {
  static Miniaturas* una = new Miniaturas(carpetaDeDatos() + QStringLiteral("/miniaturas"), qApp);
  return *una;
}

QString Miniaturas::archivoDe(std::int64_t displayId) const {
  return carpeta_ + QLatin1Char('/') + QString::number(displayId) + QStringLiteral(".jpg");
}

void Miniaturas::leerCarpeta() {
  if (conocidos_) return;
  conocidos_.emplace();
  std::error_code ec;
  std::filesystem::directory_iterator it(carpeta_.toStdString(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string nombre = it->path().filename().string();
    if (nombre.size() <= 4 || !nombre.ends_with(".jpg")) continue;
    bool ok = false;
    const qlonglong id = QString::fromStdString(nombre.substr(0, nombre.size() - 4)).toLongLong(&ok);
    std::error_code tipo;
    if (ok && it->is_regular_file(tipo)) conocidos_->insert(id);
  }
}

std::optional<ImagenDeMiniatura> Miniaturas::de(std::int64_t displayId) {
  leerCarpeta();
  if (conocidos_->count(displayId) == 0) return std::nullopt;
  auto v = versiones_.find(displayId);
  return ImagenDeMiniatura{displayId, archivoDe(displayId), v == versiones_.end() ? 0 : v->second};
}

void Miniaturas::anotar(std::int64_t displayId, bool guardado) {
  leerCarpeta();
  if (guardado) {
    conocidos_->insert(displayId);
  } else if (conocidos_->erase(displayId) == 0) {
    return;
  }
  ++versiones_[displayId];
  emit cambiado();
}

void Miniaturas::guardar(std::int64_t displayId, QByteArray jpeg) {
  if (jpeg.isEmpty()) return;
  QPointer<Miniaturas> yo(this);
  trabajo_.start([yo, displayId, carpeta = carpeta_.toStdString(),
                                        archivo = archivoDe(displayId).toStdString(), jpeg = std::move(jpeg)] {
    bool ok = !crearCarpetaPrivada(carpeta);
    if (ok) {
      ok = fs::replace_file(archivo,
                            ByteView(reinterpret_cast<const std::uint8_t*>(jpeg.constData()),
                                     static_cast<std::size_t>(jpeg.size())),
                            0600)
               .ok();
    }
    if (!ok) return;
    QMetaObject::invokeMethod(qApp, [yo, displayId] {
      if (yo) yo->anotar(displayId, true);
    }, Qt::QueuedConnection);
  });
}

void Miniaturas::borrar(std::int64_t displayId) {
  QPointer<Miniaturas> yo(this);
  trabajo_.start([yo, displayId, archivo = archivoDe(displayId).toStdString()] {
    std::error_code ec;
    std::filesystem::remove(archivo, ec);
    QMetaObject::invokeMethod(qApp, [yo, displayId] {
      if (yo) yo->anotar(displayId, false);
    }, Qt::QueuedConnection);
  });
}

}  // namespace varko::app
