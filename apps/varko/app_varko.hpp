// The app object behind the window: which screen shows (start-up, sign-in,
// main window) and the state each one runs on. Screens are replaced, never
// stacked.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include "acceso.hpp"
#include "area_de_entrada.hpp"
#include "bloque_este_equipo.hpp"
#include "dialogo_acceso.hpp"
#include "dialogo_entrante.hpp"
#include "equipos.hpp"
#include "selector_de_archivos.hpp"
#include "varko/app/session_bridge.hpp"

namespace varko::app {

class AppVarko : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString pantalla READ pantalla NOTIFY cambioPantalla)
  Q_PROPERTY(Acceso* acceso READ acceso NOTIFY cambioPantalla)
  Q_PROPERTY(EstadoEquipos* equipos READ equipos NOTIFY cambioPantalla)
  Q_PROPERTY(DialogoEntrante* entrante READ entrante NOTIFY cambioPantalla)
  Q_PROPERTY(BloqueEsteEquipo* local READ local NOTIFY cambioPantalla)
  Q_PROPERTY(FranjaDeConectados* franja READ franja NOTIFY cambioPantalla)
  Q_PROPERTY(DialogoAcceso* accesoSinAprobacion READ accesoSinAprobacion NOTIFY cambioPantalla)
  Q_PROPERTY(varko::app::sesion::FabricaDePantallas* fabrica READ fabrica CONSTANT)
  Q_PROPERTY(varko::app::SelectorDeArchivos* selector READ selector CONSTANT)

 public:
  explicit AppVarko(QObject* parent = nullptr);
  ~AppVarko() override;

  // "arranque", "acceso" or "equipos".
  QString pantalla() const { return pantalla_; }
  Acceso* acceso() const { return acceso_; }
  EstadoEquipos* equipos() const { return equipos_; }
  DialogoEntrante* entrante() const { return entrante_; }
  BloqueEsteEquipo* local() const { return bloque_; }
  FranjaDeConectados* franja() const { return franja_; }
  DialogoAcceso* accesoSinAprobacion() const { return dialogoAcceso_; }
  // Makes each session tab's screen, over the session bridge, with the
  // window's file picker. It lives as long as the app.
  sesion::FabricaDePantallas* fabrica() const { return fabrica_; }
  SelectorDeArchivos* selector() const { return selector_; }
  // Leaving the foreground releases what the session screens hold pressed.
  void alCambiarEstadoDeLaAplicacion(Qt::ApplicationState estado);

  // Tries to continue the stored sign-in; the sign-in screen follows when
  // that fails.
  void arrancar();
  // The sign-in screen, on its own client straight to the service.
  void mostrarAcceso();
  void mostrarEquipos(std::shared_ptr<ApiClient> api, Entrada entrada);
  // Signs out through the bridge (never fails) and shows the sign-in screen.
  Q_INVOKABLE void cerrarSesion();
  // When the app ends: closes the bridge, whose sidecar ends with it, and
  // says when that is done (at once without a bridge).
  void terminar(std::function<void()> hecho);

 signals:
  void cambioPantalla();

 private:
  void quitar();

  QString pantalla_ = QStringLiteral("arranque");
  QPointer<Acceso> acceso_;
  QPointer<EstadoEquipos> equipos_;
  QPointer<PuenteDeSesion> puente_;
  QPointer<EsteEquipo> local_;
  QPointer<DialogoEntrante> entrante_;
  QPointer<BloqueEsteEquipo> bloque_;
  QPointer<FranjaDeConectados> franja_;
  QPointer<DialogoAcceso> dialogoAcceso_;
  SelectorDeArchivos* selector_;
  sesion::FabricaDePantallas* fabrica_;
  std::shared_ptr<bool> vivo_ = std::make_shared<bool>(true);
};

}  // namespace varko::app
