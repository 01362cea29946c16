// The session bridge: the one object through which the app's screens run
// the session sidecar of the signed-in account. It owns the sidecar client,
// starts it with a login or a resume of the stored login, restarts it with
// the credentials it kept, logs out and closes; it turns the sidecar's
// hosting events and the agent watcher's states into notices for the model
// of this computer, and offers an HTTP client that sends the REST client's
// calls through the sidecar.
//
// One start at a time: a new start first drops the running client and waits
// until it is disposed, so two sidecars never run on the same data folder;
// a start that was overtaken can no longer touch the newer client.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "varko/app/agent_watcher.hpp"
#include "varko/app/http_client.hpp"
#include "varko/app/session_client.hpp"
#include "varko/base/secret.hpp"

namespace varko::app {

struct AvisoArrancando {};
struct AvisoFallo {
  QString texto;
};
struct AvisoAgente {
  Agente estado;
  bool configurable = false;
};
struct AvisoAcceso {
  ResultadoDeAcceso resultado;
};
struct AvisoEntrante {
  SesionEntrante sesion;
};
struct AvisoEstado {
  EstadoDeEsteEquipo estado;
};
using AvisoLocal = std::variant<AvisoArrancando, AvisoFallo, AvisoAgente, AvisoAcceso, AvisoEntrante, AvisoEstado>;

// The answer of one call passed through the sidecar.
struct RespuestaDelPuente {
  std::optional<int> status;
  std::optional<QString> body;
  std::optional<QString> error;
};

using ClienteListo = Result<QPointer<SessionClient>, SessionException>;

class PuenteDeSesion : public QObject {
  Q_OBJECT
 public:
  struct Opciones {
    // The agent watcher; the current user's by default.
    std::unique_ptr<VigiaDelAgente> vigia;
    // What each sidecar client is made with (the program, the service).
    SessionClient::Opciones cliente;
    // The trust-root anchor.
    QString raiz;
    // How long a logout waits for the sidecar.
    std::chrono::milliseconds plazoDeSalida{5000};
  };
  explicit PuenteDeSesion(QObject* parent = nullptr);
  explicit PuenteDeSesion(Opciones opciones, QObject* parent = nullptr);
  ~PuenteDeSesion() override;

  // Keeps both, watches the agent and starts the sidecar with a login;
  // failures arrive as notices.
  void arrancar(const QString& email, SecretBytes password);
  // Watches the agent and starts the sidecar with a resume.
  void reanudar(Hecho hecho);
  // The last start's client, once it is up (later, always asynchronously).
  void listo(std::function<void(ClienteListo)> hecho);
  // An HTTP client whose requests go through the sidecar's api command.
  std::shared_ptr<ClienteHttp> clienteHttp();
  void reintentar();
  void cerrar(std::function<void()> hecho = {});
  // Deletes cuenta.json, forgets the kept login and tells the sidecar to sign
  // out, waiting for it at most `plazoDeSalida`; never fails.
  void cerrarSesion(std::function<void()> hecho = {});
  static std::optional<QString> correoRecordado();
  static QString carpetaDeDatos();
  void repetirAvisos();
  void configurarAgente();

  void permitirConexiones(bool allow);
  void pedirControl();
  void terminarEntrante(const QString& sesion);
  void responderEntrante(const QString& sesion, RespuestaEntrante respuesta);
  void fijarAcceso(const SecretBytes& password);
  void quitarAcceso();
  void modoDeAcceso(bool soloVer);
  // `hecho` (optional) learns whether the request was published.
  void cortarEnElAgente(const QString& sesion, std::function<void(bool)> hecho = {});

  // The one function of the bridge's HTTP client.
  void llamar(const QString& metodo, const QString& ruta, const std::optional<QString>& cuerpo,
              std::function<void(RespuestaDelPuente)> respuesta);

  SessionClient* cliente() const { return cliente_; }
  VigiaDelAgente& vigia() { return *vigia_; }
  bool cerrado() const { return cerrado_; }

 signals:
  // The notice channel: delivered after the call that emitted it returned,
  // in order; nothing once the bridge is closed.
  void aviso(const varko::app::AvisoLocal& aviso);

 private:
  struct Arranque;
  void iniciar(std::optional<QString> email, std::optional<SecretBytes> password,
               std::shared_ptr<Arranque> arranque);
  void fallar(const std::shared_ptr<Arranque>& a, SessionException e, std::optional<QString> aviso);
  void completar(const std::shared_ptr<Arranque>& a, ClienteListo r);
  void soltar(std::function<void()> hecho);
  void vigilarAgente();
  void alAgente(const Agente& estado);
  void alEvento(const SessionEvent& e);
  void avisar(AvisoLocal a);
  template <class F>
  void orden(F f);
  template <class F>
  void ordenDeAcceso(const QString& op, F f);

  Opciones opciones_;
  std::unique_ptr<VigiaDelAgente> vigia_;
  QMetaObject::Connection suscripcionVigia_;
  bool agentePresente_ = false;
  SessionClient* cliente_ = nullptr;
  std::shared_ptr<Arranque> arranque_;
  std::optional<QString> email_;
  std::optional<SecretBytes> password_;
  bool cerrado_ = false;
  std::optional<EstadoDeEsteEquipo> ultimoEstado_;
  // Clients being disposed, and who waits for the last of them.
  int desechando_ = 0;
  std::vector<std::function<void()>> trasDesechar_;
};

// The HTTP client that passes each request to the bridge: the URL's path and
// query, the method and the body; scheme, host and headers stay behind (the
// sidecar adds the engine's own credentials).
class ClienteDelPuente final : public ClienteHttp {
 public:
  // The function a request is handed to: method, path with query, body.
  using Funcion = std::function<void(const QString& metodo, const QString& ruta, const std::optional<QString>& cuerpo,
                                     std::function<void(RespuestaDelPuente)> respuesta)>;
  explicit ClienteDelPuente(Funcion funcion) : funcion_(std::move(funcion)) {}
  void send(PeticionHttp peticion, AlResponder alResponder) override;

 private:
  Funcion funcion_;
};

}  // namespace varko::app

Q_DECLARE_METATYPE(varko::app::AvisoLocal)
