// What one session screen knows: the remote session of its tab, from its
// opening to its end, turned into the texts and flags the screen shows and
// the phase its tab reports.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include "pestanas_de_sesion.hpp"
#include "varko/app/session_client.hpp"
#include "varko/app/session_event.hpp"
#include "varko/app/this_computer.hpp"

namespace varko::app {
class PuenteDeSesion;
}

namespace varko::app::sesion {

// The status line of a session state text.
QString describirEstado(const QString& estado);
// The close-reason text of a `motivo=` value (none when the token is missing).
QString motivoDeCierre(const std::optional<QString>& valor);
// The display ID with a blank before every group of three digits from the end.
QString idEspaciado(const QString& digitos);

class PantallaDeSesion : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString estado READ estado NOTIFY cambio)
  Q_PROPERTY(QString fallo READ fallo NOTIFY cambio)
  Q_PROPERTY(QString motivo READ motivo NOTIFY cambio)
  Q_PROPERTY(QString aviso READ avisoVisible NOTIFY cambio)
  Q_PROPERTY(QString sinVideo READ sinVideo NOTIFY cambio)
  Q_PROPERTY(bool activa READ activa NOTIFY cambio)
  Q_PROPERTY(bool soloVer READ soloVer NOTIFY cambio)
  Q_PROPERTY(bool admiteSas READ admiteSas NOTIFY cambio)
  Q_PROPERTY(bool preguntaAbierta READ preguntaAbierta NOTIFY cambio)
  Q_PROPERTY(QString mensajeDeContrasena READ mensajeDeContrasena NOTIFY cambio)
  Q_PROPERTY(bool contrasenaImposible READ contrasenaImposible NOTIFY cambio)
  Q_PROPERTY(bool enVista READ enVista WRITE setEnVista NOTIFY cambio)
  Q_PROPERTY(bool enfocada READ enfocada WRITE setEnfocada NOTIFY cambio)
  Q_PROPERTY(varko::app::sesion::PestanaDeSesion* pestana READ pestana CONSTANT)
  Q_PROPERTY(QString idEspaciado READ idDeLaPestana CONSTANT)

 public:
  using Canal = std::shared_ptr<CanalDeSesion>;
  using Abierto = Result<Canal, QString>;
  // Opens the session to a target and answers once (later or at once).
  using Abridor = std::function<void(const QString& destino, std::function<void(Abierto)>)>;

  PantallaDeSesion(Pestanas* pestanas, PestanaDeSesion* pestana, QObject* parent = nullptr);
  ~PantallaDeSesion() override;

  // Through the session bridge: fails at once without one, or without a
  // started client.
  static Abridor sobreElPuente(PuenteDeSesion* puente);

  // Starts opening; `sinVideo` is the reason there is no picture, if any.
  void iniciar(const Abridor& abridor, std::optional<QString> sinVideo = std::nullopt);

  const QString& estado() const { return estado_; }
  QString fallo() const { return fallo_.value_or(QString()); }
  QString motivo() const { return motivo_.value_or(QString()); }
  QString avisoVisible() const;
  QString sinVideo() const { return sinVideo_.value_or(QString()); }
  bool activa() const { return activa_; }
  bool soloVer() const { return soloVer_; }
  bool admiteSas() const { return sas_; }
  bool cerrada() const { return cerrada_; }
  bool tieneEstado() const { return tieneEstado_; }
  bool preguntaAbierta() const { return preguntaAbierta_; }
  QString mensajeDeContrasena() const;
  bool contrasenaImposible() const { return peticion_ && peticion_->imposible(); }
  bool enVista() const { return enVista_; }
  void setEnVista(bool v);
  bool enfocada() const { return enfocada_; }
  void setEnfocada(bool v);
  PestanaDeSesion* pestana() const { return pestana_; }
  QString idDeLaPestana() const { return pestana_ ? idEspaciado(pestana_->destino()) : QString(); }
  CanalDeSesion* canal() const { return canal_.get(); }

  void alEvento(const SessionEvent& e);
  void alCerrarseElPuente();

  // The prompt's answer: the typed password, or nothing (closes the tab).
  Q_INVOKABLE void responderContrasena(const QString& password);
  Q_INVOKABLE void cancelarContrasena();
  // "Cerrar pestaña", "Cerrar sesión": asks the frame to close the tab.
  Q_INVOKABLE void terminar();
  // "Reintentar", "Reconectar": a new tab for the same device.
  Q_INVOKABLE void reconectar();
  // Ends the session, once; later reports change nothing.
  void cerrar();

 signals:
  void cambio();
  void pideCierre(varko::app::sesion::PestanaDeSesion* pestana);

 private:
  void aplicarEstado(const QString& t);
  void pedirContrasena(const PeticionDeContrasena& r);
  void informar();
  void poner(const std::function<void()>& cambio);

  QPointer<Pestanas> pestanas_;
  QPointer<PestanaDeSesion> pestana_;
  Canal canal_;
  QString estado_ = QStringLiteral("Preparando…");
  std::optional<QString> fallo_;
  std::optional<QString> aviso_;
  std::optional<QString> sinVideo_;
  std::optional<QString> motivo_;
  bool activa_ = false;
  bool soloVer_ = false;
  bool sas_ = false;
  bool pideContrasena_ = false;
  bool tieneEstado_ = false;
  bool preguntaAbierta_ = false;
  std::optional<PeticionDeContrasena> peticion_;
  std::optional<PeticionDeContrasena> pendiente_;
  bool cerrada_ = false;
  bool enVista_ = true;
  bool enfocada_ = false;
  std::shared_ptr<bool> vivo_ = std::make_shared<bool>(true);
};

}  // namespace varko::app::sesion
