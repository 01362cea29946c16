// The tab shortcuts, seen before the focused item: an event filter on the
// window that performs them on the tab model.
#pragma once

#include <QObject>
#include <QPointer>

#include "pestanas_de_sesion.hpp"

class QQuickWindow;

namespace varko::app::sesion {

class FiltroDeAtajos : public QObject {
  Q_OBJECT
 public:
  FiltroDeAtajos(QQuickWindow* ventana, Pestanas* pestanas, QObject* parent = nullptr);
  ~FiltroDeAtajos() override;
  // False while a dialog or another page stands over the tabs.
  void setArriba(bool v) { arriba_ = v; }

  bool eventFilter(QObject* o, QEvent* e) override;

 signals:
  // The frame closes the tab through its confirmation.
  void cerrarPestana(varko::app::sesion::PestanaDeSesion* pestana);

 private:
  QPointer<QQuickWindow> ventana_;
  QPointer<Pestanas> pestanas_;
  bool arriba_ = true;
};

}  // namespace varko::app::sesion
