#include "selector_de_archivos.hpp"

#include <QFileInfo>
#include <QPointer>

namespace varko::app {

SelectorDeArchivos::~SelectorDeArchivos() {
  if (auto f = std::move(esperando_)) f(Eleccion{});
}

sesion::PantallaDeSesion::Selector SelectorDeArchivos::selector() {
  QPointer<SelectorDeArchivos> yo(this);
  return [yo](std::function<void(Eleccion)> hecho) {
    if (!yo) return hecho(Eleccion{});
    if (auto antes = std::exchange(yo->esperando_, std::move(hecho))) antes(Eleccion{});
    emit yo->cambio();
    emit yo->pedir();
  };
}

void SelectorDeArchivos::responder(Eleccion e) {
  auto f = std::move(esperando_);
  esperando_ = nullptr;
  if (!f) return;
  emit cambio();
  f(std::move(e));
}

void SelectorDeArchivos::elegido(const QUrl& archivo) {
  const QString ruta = archivo.toLocalFile();
  if (ruta.isEmpty()) return responder(Eleccion{std::nullopt, std::nullopt, QStringLiteral("no_local")});
  responder(Eleccion{QFileInfo(ruta).fileName(), ruta, std::nullopt});
}

void SelectorDeArchivos::cancelado() { responder(Eleccion{}); }

}  // namespace varko::app
