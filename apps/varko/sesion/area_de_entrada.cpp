#include "area_de_entrada.hpp"

#include <QQmlEngine>

#include "filtro_de_atajos.hpp"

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

PantallaDeSesion* FabricaDePantallas::crear(Pestanas* pestanas, PestanaDeSesion* pestana) {
  auto* p = new PantallaDeSesion(pestanas, pestana, this);
  QQmlEngine::setObjectOwnership(p, QQmlEngine::CppOwnership);
  if (selector_) p->setSelector(selector_);
  p->setEnPrimerPlano(primerPlano_);
  if (conVideo_) p->iniciarConVideo(abridor_);
  else p->iniciar(abridor_);
  return p;
}

void FabricaDePantallas::setEnPrimerPlano(bool v) {
  primerPlano_ = v;
  for (auto* p : findChildren<PantallaDeSesion*>(Qt::FindDirectChildrenOnly)) p->setEnPrimerPlano(v);
}

void FabricaDePantallas::soltar(PantallaDeSesion* pantalla) {
  if (pantalla == nullptr || pantalla->parent() != this) return;
  pantalla->cerrar();
  pantalla->deleteLater();
}

void registrarTiposDeSesion() {
  qmlRegisterType<FiltroDeAtajos>("VarkoSesion", 1, 0, "FiltroDeAtajos");
  qmlRegisterUncreatableType<FabricaDePantallas>("VarkoSesion", 1, 0, "FabricaDePantallas", QStringLiteral("de C++"));
  qmlRegisterType<AreaDeEntrada>("VarkoSesion", 1, 0, "AreaDeEntrada");
  qmlRegisterUncreatableType<PantallaDeSesion>("VarkoSesion", 1, 0, "PantallaDeSesion", QStringLiteral("de C++"));
  qmlRegisterUncreatableType<Pestanas>("VarkoSesion", 1, 0, "Pestanas", QStringLiteral("de C++"));
  qmlRegisterUncreatableType<PestanaDeSesion>("VarkoSesion", 1, 0, "PestanaDeSesion", QStringLiteral("de C++"));
}

}  // namespace varko::app::sesion
