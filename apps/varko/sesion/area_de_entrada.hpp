// The remote picture's box: it holds the session's keyboard focus and turns
// the keys, pointer and wheel over it into the session's input.
#pragma once

#include <QPointer>
#include <QQuickItem>

#include "pantalla_de_sesion.hpp"

namespace varko::app::sesion {

class AreaDeEntrada : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(varko::app::sesion::PantallaDeSesion* pantalla READ pantalla WRITE setPantalla NOTIFY pantallaChanged)

 public:
  explicit AreaDeEntrada(QQuickItem* parent = nullptr);
  PantallaDeSesion* pantalla() const { return pantalla_; }
  void setPantalla(PantallaDeSesion* p);

 signals:
  void pantallaChanged();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseUngrabEvent() override;
  void hoverMoveEvent(QHoverEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void raton(QMouseEvent* e);
  QPointer<PantallaDeSesion> pantalla_;
};

// The session views' C++ types, under the module VarkoSesion.
void registrarTiposDeSesion();

}  // namespace varko::app::sesion
