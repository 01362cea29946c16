// The session tabs of the main window: what a connect action opens. A tab
// is a name and the display ID it connects to; opening an ID that already
// has a tab focuses that tab instead. The tab strip and the session screen
// build on this list.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>

#include <cstdint>

namespace varko::app {

class Pestanas : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int cuantas READ rowCount NOTIFY cambio)
  Q_PROPERTY(int enfocada READ enfocada NOTIFY cambio)

 public:
  struct Pestana {
    QString nombre;
    std::int64_t displayId = 0;
  };
  enum Rol { NombreRol = Qt::UserRole + 1, DisplayIdRol };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& = {}) const override { return static_cast<int>(pestanas_.size()); }
  QVariant data(const QModelIndex& i, int rol) const override;
  QHash<int, QByteArray> roleNames() const override;

  const QList<Pestana>& sesiones() const { return pestanas_; }
  // -1 while the home content shows.
  int enfocada() const { return enfocada_; }

  Q_INVOKABLE void abrir(const QString& nombre, qint64 displayId);
  Q_INVOKABLE void enfocar(int indice);
  Q_INVOKABLE void cerrar(int indice);

 signals:
  void cambio();

 private:
  QList<Pestana> pestanas_;
  int enfocada_ = -1;
};

}  // namespace varko::app
