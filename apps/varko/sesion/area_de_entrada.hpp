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

// Makes the session screen of each tab: over the session bridge, with the
// system's file picker unless one is given.
class FabricaDePantallas : public QObject {
  Q_OBJECT
 public:
  explicit FabricaDePantallas(QObject* parent = nullptr) : QObject(parent) {}
  void setAbridor(PantallaDeSesion::Abridor a) { abridor_ = std::move(a); }
  void setSelector(PantallaDeSesion::Selector s) { selector_ = std::move(s); }
  // Whether each screen makes its video texture first (the app's plugin).
  void setConVideo(bool v) { conVideo_ = v; }
  // Whether the app is in the foreground: given to every screen made here,
  // now and later.
  void setEnPrimerPlano(bool v);
  bool enPrimerPlano() const { return primerPlano_; }
  // The screen is owned here until `soltar`; it starts opening at once.
  Q_INVOKABLE varko::app::sesion::PantallaDeSesion* crear(varko::app::sesion::Pestanas* pestanas,
                                                          varko::app::sesion::PestanaDeSesion* pestana);
  Q_INVOKABLE void soltar(varko::app::sesion::PantallaDeSesion* pantalla);

 private:
  PantallaDeSesion::Abridor abridor_;
  PantallaDeSesion::Selector selector_;
  bool conVideo_ = true;
  bool primerPlano_ = true;
};

// The session views' C++ types, under the module VarkoSesion.
void registrarTiposDeSesion();

}  // namespace varko::app::sesion
