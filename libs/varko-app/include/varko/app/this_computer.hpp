// This computer as a host, as the main window shows it: the bridge's notices
// folded into one picture (the sidecar's hosting state or the agent's, the
// requests waiting for an answer with their deadlines, the incoming sessions,
// the agent sessions being ended, the last unattended-access command), and
// the hosting commands the screens send through it. Also the texts of the
// access-password dialog and the readers of a viewer session's state text.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "varko/app/session_bridge.hpp"
#include "varko/base/secret.hpp"

namespace varko::app {

struct PeticionEntrante {
  SesionEntrante sesion;
  QDateTime plazo;
  // Whole seconds left, rounded up; 0 once the deadline has passed.
  qint64 quedan(const QDateTime& ahora) const;
  bool operator==(const PeticionEntrante&) const = default;
};

// The check of a new access password: "Usa al menos 8 caracteres.", "La
// contraseña no puede pasar de 256 bytes.", "Las dos contraseñas no
// coinciden." or none.
std::optional<QString> validarContrasenaDeAcceso(const SecretBytes& password, const SecretBytes& repeticion);

// The value of the token "intent=" of a session state text.
std::optional<QString> intencionDe(const QString& estado);

struct PeticionDeContrasena {
  std::optional<QString> resultado;
  qint64 espera = 0;
  static std::optional<PeticionDeContrasena> deEstado(const QString& estado);
  bool imposible() const { return resultado == QStringLiteral("unavailable"); }
  std::optional<QString> mensaje() const;
};

class EsteEquipo : public QObject {
  Q_OBJECT
 public:
  using Reloj = std::function<QDateTime()>;
  // `reloj`: the current local time by default.
  explicit EsteEquipo(PuenteDeSesion* puente, Reloj reloj = {}, QObject* parent = nullptr);
  ~EsteEquipo() override;

  const std::optional<EstadoDeEsteEquipo>& estado() const { return estado_; }
  const std::optional<QString>& fallo() const { return fallo_; }
  const Agente& agente() const { return agente_; }
  bool configurable() const { return configurable_; }
  bool agenteConocido() const { return agenteConocido_; }
  bool ocupado() const { return ocupado_; }
  const std::optional<ResultadoDeAcceso>& resultado() const { return resultado_; }
  QList<PeticionEntrante> peticiones() const;
  QList<SesionEntrante> conectados() const;
  QDateTime ahora() const { return reloj_(); }

  void responder(const QString& sesion, RespuestaEntrante respuesta);
  void desconectar(const QString& sesion);
  void desconectarDelAgente(const QString& sid);
  bool cortando(const QString& sid) const { return cortes_.count(sid) != 0; }
  void fijarAcceso(const SecretBytes& password);
  void quitarAcceso();
  void modoDeAcceso(bool soloVer);
  void permitirConexiones(bool allow);
  void pedirControl();
  void reintentar();
  void configurarAgente();
  void dispose();

  // How long an end request to the agent counts as under way.
  std::chrono::milliseconds plazoDeCorte{10000};

 signals:
  void cambiado();

 private:
  void aplicar(const AvisoLocal& aviso);
  void aplicarEntrante(const SesionEntrante& s);
  template <class F>
  void ordenDeAcceso(F f);

  QPointer<PuenteDeSesion> puente_;
  Reloj reloj_;
  QMetaObject::Connection suscripcion_;
  std::optional<EstadoDeEsteEquipo> estado_;
  std::optional<QString> fallo_;
  std::vector<std::pair<QString, PeticionEntrante>> peticiones_;
  std::vector<std::pair<QString, SesionEntrante>> conectados_;
  Agente agente_;
  bool configurable_ = false;
  bool agenteConocido_ = false;
  std::map<QString, std::unique_ptr<QTimer>> cortes_;
  std::set<QString> publicando_;  // end requests not yet written
  bool ocupado_ = false;
  std::optional<ResultadoDeAcceso> resultado_;
  std::shared_ptr<bool> vivo_ = std::make_shared<bool>(true);
};

}  // namespace varko::app
