#include "proveedor_de_miniaturas.hpp"

#include <QFile>
#include <QImage>

namespace varko::app {

QImage ProveedorDeMiniaturas::requestImage(const QString& id, QSize* tamano, const QSize& pedido) {
  const QString numero = id.section(QLatin1Char('/'), 0, 0);
  bool ok = !numero.isEmpty();
  for (QChar c : numero) ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
  if (!ok) return {};
  QFile f(carpeta_ + QLatin1Char('/') + numero + QStringLiteral(".jpg"));
  if (!f.open(QIODevice::ReadOnly) || f.size() > kTamanoMax) return {};
  QImage img = QImage::fromData(f.read(kTamanoMax), "JPEG");
  if (img.isNull()) return {};
  if (tamano) *tamano = img.size();
  if (pedido.isValid() && !pedido.isEmpty()) img = img.scaled(pedido, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  return img;
}

}  // namespace varko::app
