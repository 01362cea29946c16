#include "filtro_de_atajos.hpp"

#include <QKeyEvent>
#include <QQuickWindow>

namespace varko::app::sesion {

FiltroDeAtajos::FiltroDeAtajos(QWindow* ventana, Pestanas* pestanas, QObject* parent)
    : QObject(parent), pestanas_(pestanas) {
  setVentana(ventana);
}

void FiltroDeAtajos::setVentana(QWindow* v) {
  if (ventana_ == v) return;
  if (ventana_) ventana_->removeEventFilter(this);
  ventana_ = v;
  if (ventana_) ventana_->installEventFilter(this);
  emit cambio();
}

void FiltroDeAtajos::setPestanas(Pestanas* p) {
  if (pestanas_ == p) return;
  pestanas_ = p;
  emit cambio();
}

void FiltroDeAtajos::setArriba(bool v) {
  if (arriba_ == v) return;
  arriba_ = v;
  emit cambio();
}

FiltroDeAtajos::~FiltroDeAtajos() {
  if (ventana_) ventana_->removeEventFilter(this);
}

bool FiltroDeAtajos::eventFilter(QObject* o, QEvent* e) {
  if (o != ventana_ || (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease)) return false;
  if (!pestanas_ || pestanas_->cuantas() == 0 || !arriba_) return false;
  auto* k = static_cast<QKeyEvent*>(e);
  const auto m = k->modifiers();
  const bool tomaTeclado = pestanas_->actual() && pestanas_->actual()->tomaTeclado();
  const auto a = atajoDePestana(m & Qt::AltModifier, m & Qt::ControlModifier, m & Qt::MetaModifier,
                                m & Qt::ShiftModifier, k->key(), tomaTeclado);
  if (!a) return false;
  // The keypad's digits are not the top row's.
  if (a->tipo == AtajoDePestana::ir && (m & Qt::KeypadModifier)) return false;
  if (e->type() == QEvent::KeyRelease || k->isAutoRepeat()) return true;
  switch (a->tipo) {
    case AtajoDePestana::siguiente: pestanas_->avanzar(1); break;
    case AtajoDePestana::anterior: pestanas_->avanzar(-1); break;
    case AtajoDePestana::ir: pestanas_->irA(a->posicion); break;
    case AtajoDePestana::cerrar:
      if (auto* p = pestanas_->actual()) emit cerrarPestana(p);
      break;
  }
  return true;
}

}  // namespace varko::app::sesion
