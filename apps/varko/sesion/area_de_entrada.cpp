#include "area_de_entrada.hpp"

#include <QQmlEngine>

namespace varko::app::sesion {

AreaDeEntrada::AreaDeEntrada(QQuickItem* parent) : QQuickItem(parent) {
  setAcceptedMouseButtons(Qt::AllButtons);
  setAcceptHoverEvents(true);
  setFlag(ItemIsFocusScope, false);
  setActiveFocusOnTab(false);
}

void AreaDeEntrada::setPantalla(PantallaDeSesion* p) {
  if (pantalla_ == p) return;
  pantalla_ = p;
  emit pantallaChanged();
}

void AreaDeEntrada::keyPressEvent(QKeyEvent* e) {
  if (pantalla_ && pantalla_->alTeclear(*e)) e->accept();
  else e->ignore();
}

void AreaDeEntrada::keyReleaseEvent(QKeyEvent* e) { keyPressEvent(e); }

void AreaDeEntrada::raton(QMouseEvent* e) {
  if (!pantalla_) return;
  const QPointF p = e->position();
  pantalla_->alRaton(p.x(), p.y(), width(), height(), static_cast<int>(e->buttons()));
}

void AreaDeEntrada::mousePressEvent(QMouseEvent* e) {
  if (pantalla_ && pantalla_->recibeInput()) forceActiveFocus(Qt::MouseFocusReason);
  raton(e);
  e->accept();
}

void AreaDeEntrada::mouseMoveEvent(QMouseEvent* e) { raton(e); }
void AreaDeEntrada::mouseReleaseEvent(QMouseEvent* e) { raton(e); }

void AreaDeEntrada::mouseUngrabEvent() {
  if (pantalla_) pantalla_->alCancelarRaton();
}

void AreaDeEntrada::hoverMoveEvent(QHoverEvent* e) {
  if (!pantalla_) return;
  const QPointF p = e->position();
  pantalla_->alRaton(p.x(), p.y(), width(), height(), 0);
}

void AreaDeEntrada::wheelEvent(QWheelEvent* e) {
  if (pantalla_) pantalla_->alRueda(*e);
  e->accept();
}

void AreaDeEntrada::focusInEvent(QFocusEvent* e) {
  QQuickItem::focusInEvent(e);
  if (pantalla_) pantalla_->setEnfocada(true);
}

void AreaDeEntrada::focusOutEvent(QFocusEvent* e) {
  QQuickItem::focusOutEvent(e);
  if (pantalla_) pantalla_->setEnfocada(false);
}

void registrarTiposDeSesion() {
  qmlRegisterType<AreaDeEntrada>("VarkoSesion", 1, 0, "AreaDeEntrada");
  qmlRegisterUncreatableType<PantallaDeSesion>("VarkoSesion", 1, 0, "PantallaDeSesion", QStringLiteral("de C++"));
  qmlRegisterUncreatableType<Pestanas>("VarkoSesion", 1, 0, "Pestanas", QStringLiteral("de C++"));
  qmlRegisterUncreatableType<PestanaDeSesion>("VarkoSesion", 1, 0, "PestanaDeSesion", QStringLiteral("de C++"));
}

}  // namespace varko::app::sesion
