// The tab shortcuts, seen before the focused item: an event filter on the
// window that performs them on the tab model.
#pragma once

#include <QObject>
#include <QPointer>

#include "pestanas_de_sesion.hpp"

#include <QWindow>

namespace varko::app::sesion {

class FiltroDeAtajos : public QObject {
  Q_OBJECT
  Q_PROPERTY(QWindow* ventana READ ventana WRITE setVentana NOTIFY cambio)
  Q_PROPERTY(varko::app::sesion::Pestanas* pestanas READ pestanas WRITE setPestanas NOTIFY cambio)
  Q_PROPERTY(bool arriba READ arriba WRITE setArriba NOTIFY cambio)
 public:
  explicit FiltroDeAtajos(QObject* parent = nullptr) : QObject(parent) {}
  FiltroDeAtajos(QWindow* ventana, Pestanas* pestanas, QObject* parent = nullptr);
  ~FiltroDeAtajos() override;
  QWindow* ventana() const { return ventana_; }
  void setVentana(QWindow* v);
  Pestanas* pestanas() const { return pestanas_; }
  void setPestanas(Pestanas* p);
  bool arriba() const { return arriba_; }
  // False while a dialog or another page stands over the tabs.
  void setArriba(bool v);

  bool eventFilter(QObject* o, QEvent* e) override;

 signals:
  // The frame closes the tab through its confirmation.
  void cerrarPestana(varko::app::sesion::PestanaDeSesion* pestana);
  void cambio();

 private:
  QPointer<QWindow> ventana_;
  QPointer<Pestanas> pestanas_;
  bool arriba_ = true;
};

}  // namespace varko::app::sesion
