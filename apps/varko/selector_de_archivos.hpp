// The file picker of the session screens, drawn by the window (a QML file
// dialog): a screen asks, the window opens its dialog when told and answers
// with the chosen file or nothing.
#pragma once

#include <QObject>
#include <QUrl>

#include <functional>

#include "pantalla_de_sesion.hpp"

namespace varko::app {

class SelectorDeArchivos : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool abierto READ abierto NOTIFY cambio)

 public:
  using Eleccion = sesion::PantallaDeSesion::Eleccion;
  using QObject::QObject;
  // A request still open is answered with nothing.
  ~SelectorDeArchivos() override;

  // What the session screens call. A new request while one is open answers
  // the older one with nothing.
  sesion::PantallaDeSesion::Selector selector();
  bool abierto() const { return static_cast<bool>(esperando_); }

  // The dialog's answers. A file that is not local is refused with a code.
  Q_INVOKABLE void elegido(const QUrl& archivo);
  Q_INVOKABLE void cancelado();

 signals:
  // The window opens its file dialog.
  void pedir();
  void cambio();

 private:
  void responder(Eleccion e);
  std::function<void(Eleccion)> esperando_;
};

}  // namespace varko::app
