// The thumbnails as images for QML: "image://miniaturas/<display id>/<version>"
// reads that ID's file of the store's folder; the version only makes a new
// picture a new address.
#pragma once

#include <QQuickImageProvider>
#include <QString>

namespace varko::app {

class ProveedorDeMiniaturas : public QQuickImageProvider {
 public:
  static constexpr qint64 kTamanoMax = 8 * 1024 * 1024;

  explicit ProveedorDeMiniaturas(QString carpeta)
      : QQuickImageProvider(QQuickImageProvider::Image), carpeta_(std::move(carpeta)) {}
  // A null image for a bad address, a missing or oversized file or one
  // that does not decode: the view then shows its grey area.
  QImage requestImage(const QString& id, QSize* tamano, const QSize& pedido) override;

 private:
  const QString carpeta_;
};

}  // namespace varko::app
