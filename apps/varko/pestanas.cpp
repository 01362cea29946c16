#include "pestanas.hpp"

namespace varko::app {

QVariant Pestanas::data(const QModelIndex& i, int rol) const {
  if (!i.isValid() || i.row() >= pestanas_.size()) return {};
  const auto& p = pestanas_[i.row()];
  if (rol == NombreRol || rol == Qt::DisplayRole) return p.nombre;
  if (rol == DisplayIdRol) return QVariant::fromValue<qint64>(p.displayId);
  return {};
}

QHash<int, QByteArray> Pestanas::roleNames() const { return {{NombreRol, "nombre"}, {DisplayIdRol, "displayId"}}; }

void Pestanas::abrir(const QString& nombre, qint64 displayId) {
  for (int i = 0; i < pestanas_.size(); ++i) {
    if (pestanas_[i].displayId == displayId) {
      enfocar(i);
      return;
    }
  }
  const int n = static_cast<int>(pestanas_.size());
  beginInsertRows({}, n, n);
  pestanas_.push_back({nombre, displayId});
  endInsertRows();
  enfocada_ = n;
  emit cambio();
}

void Pestanas::enfocar(int indice) {
  if (indice < -1 || indice >= pestanas_.size() || indice == enfocada_) return;
  enfocada_ = indice;
  emit cambio();
}

void Pestanas::cerrar(int indice) {
  if (indice < 0 || indice >= pestanas_.size()) return;
  beginRemoveRows({}, indice, indice);
  pestanas_.removeAt(indice);
  endRemoveRows();
  if (enfocada_ == indice) enfocada_ = -1;
  else if (enfocada_ > indice) --enfocada_;
  emit cambio();
}

}  // namespace varko::app
