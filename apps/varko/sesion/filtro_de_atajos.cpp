#include "filtro_de_atajos.hpp"

#include <QKeyEvent>
#include <QQuickWindow>

namespace varko::app::sesion {

FiltroDeAtajos::FiltroDeAtajos(QQuickWindow* ventana, Pestanas* pestanas, QObject* parent)
    : QObject(parent), ventana_(ventana), pestanas_(pestanas) {
  if (ventana_) ventana_->installEventFilter(this);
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
