// The app's side of the session sidecar varko-session: one client runs one
// sidecar process, connects to its control and video sockets, writes command
// lines, reads its events and routes them and the video records to the open
// outgoing sessions. Everything runs on the GUI thread; nothing blocks it.
// The event channel is the signals `evento`, `errorDeEventos` and
// `eventosTerminados`, emitted after the call that published them returned,
// in publishing order.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "varko/app/lineas.hpp"
#include "varko/app/ordenes.hpp"
#include "varko/app/service_settings.hpp"
#include "varko/app/session_error.hpp"
#include "varko/app/session_event.hpp"
#include "varko/app/video_framer.hpp"
#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"
#include "varko/base/wiping.hpp"

class QProcess;
class QSocketNotifier;
class QTimer;

namespace varko::app {

class SesionRemota;

enum class RespuestaEntrante { soloVer, controlTotal, rechazar };

using Hecho = std::function<void(std::optional<SessionException>)>;
using Enviado = Result<void, SessionException>;
using RespuestaApi = std::function<void(Result<ApiEvent, SessionException>)>;

class SessionClient : public QObject {
  Q_OBJECT
 public:
  // Pending output past which pointer moves replace the newest move still
  // waiting for the same session.
  static constexpr std::size_t kSalidaMax = 1024 * 1024;

  struct Opciones {
    // The service; by default the build's own (or, in test builds, the
    // stand-in's named by VK_TEST_SERVICE).
    std::optional<AjustesDelServicio> servicio;
    // The program; by default `rutaSidecar()`.
    QString programa;
    // The folder of the two sockets; by default this process's one.
    QString carpetaDeSockets;
    // Closes a socket; tests make it fail.
    std::function<int(int)> cerrarSocket;
  };

  SessionClient(QString carpetaDeDatos, QString raiz, QObject* parent = nullptr);
  SessionClient(QString carpetaDeDatos, QString raiz, Opciones opciones, QObject* parent = nullptr);
  ~SessionClient() override;

  // VK_SESSION_SIDECAR when set and not empty; else "varko-session" beside
  // this program when it is there; else the bare name (found on PATH).
  static QString rutaSidecar();
  // This process's private socket folder, made on first use.
  static QString carpetaDeSocketsDelProceso();

  QStringList argumentos() const;
  const QString& rutaControl() const { return rutaControl_; }
  const QString& rutaVideo() const { return rutaVideo_; }

  // Starts the sidecar and connects both sockets. Fails as soon as the
  // process ends before both are connected.
  void start(Hecho hecho);
  void login(const QString& email, SecretBytes password, Hecho hecho);
  void reanudar(Hecho hecho);
  void cerrarSesion(Hecho hecho);
  // One REST call through the sidecar; answered once (error "network" when
  // the sidecar goes away first, an exception when it is not running).
  void api(const QString& metodo, const QString& ruta, const std::optional<QString>& cuerpo, RespuestaApi respuesta);

  Enviado cederAlAgente(bool on);
  Enviado permitirConexiones(bool allow);
  Enviado pedirControl();
  Enviado terminarEntrante(const QString& sesion);
  Enviado fijarAcceso(const SecretBytes& password);
  Enviado quitarAcceso();
  Enviado modoDeAcceso(bool soloVer);
  Enviado responderEntrante(const QString& sesion, RespuestaEntrante respuesta);

  Result<std::shared_ptr<SesionRemota>, SessionException> abrirSesion(const QString& destino);

  // Closes both sockets, stops the process (SIGTERM, SIGKILL after 2 s),
  // closes the sessions and the event channel; reports the first error.
  void dispose(Hecho hecho);

  bool eventosCerrados() const { return canalCerrado_; }
  qint64 pidDelSidecar() const;
  // Bytes waiting to be written, and pointer moves given way to newer ones.
  std::size_t salidaPendiente() const { return bytesPendientes_; }
  std::uint64_t movimientosFundidos() const { return fundidos_; }
  std::size_t sesionesAbiertas() const { return sesiones_.size(); }

  // A command line; `sesion` names the session it belongs to.
  Enviado enviar(const Orden& orden, const QString& sesion = {});

 signals:
  void evento(const varko::app::SessionEvent& e);
  void errorDeEventos(const varko::app::SessionException& e);
  void eventosTerminados();

 private:
  friend class SesionRemota;
  struct Pendiente {
    SecretText linea;
    std::size_t escrito = 0;
    QString sesion;
    bool movimiento = false;
    std::uint64_t numero = 0;
  };
  struct Arranque;

  void conectar(int intento, int espera, bool deVideo);
  void conectado(int fd, bool deVideo);
  void fallaArranque(SessionException e);
  void leerControl();
  void leerVideo();
  void escribir();
  void onLinea(QByteArrayView linea);
  void repartir(const SessionEvent& e);
  void publicar(SessionEvent e);
  void publicarError(SessionException e);
  void cerrarCanal();
  void onSocketCerrado();
  void cerrarVideo();
  void terminarSesiones();
  void quitarSesion(const QString& id);
  // Waits for an event that `predicado` takes; see login.
  void esperar(std::function<bool(const SessionEvent&)> predicado, QString operacion, bool erroresComoEvento,
               std::function<void(std::optional<SessionEvent>, std::optional<SessionException>)> fin);
  int cerrarFd(int fd);

  const QString carpetaDeDatos_;
  const QString raiz_;
  Opciones opciones_;
  AjustesDelServicio servicio_;
  std::optional<SessionException> errorDeAjustes_;
  QString rutaControl_;
  QString rutaVideo_;
  QString programa_;

  QProcess* proceso_ = nullptr;
  bool procesoTerminado_ = false;
  std::shared_ptr<Arranque> arranque_;

  int control_ = -1;
  int video_ = -1;
  QSocketNotifier* lecturaControl_ = nullptr;
  QSocketNotifier* escrituraControl_ = nullptr;
  QSocketNotifier* lecturaVideo_ = nullptr;
  SeparadorDeLineas lineas_;
  VideoFramer framer_;
  std::unique_ptr<char[]> bufer_;

  std::deque<Pendiente> salida_;
  std::size_t bytesPendientes_ = 0;
  std::uint64_t siguienteLinea_ = 0;
  std::map<QString, std::uint64_t> ultimaDeSesion_;
  std::uint64_t fundidos_ = 0;

  bool canalCerrado_ = false;
  std::vector<std::pair<QString, std::shared_ptr<SesionRemota>>> sesiones_;
  int contadorDeSesiones_ = 0;
  std::map<qint64, RespuestaApi> llamadas_;
  qint64 contadorDeLlamadas_ = 0;
};

// What the remote-session screen holds of one outgoing session: its two
// channels (the signals `evento` and `fotograma`, both ended by `terminado`),
// the senders and the close. Senders fail with "la sesión ya está cerrada"
// once it is closed.
class CanalDeSesion : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  virtual const QString& id() const = 0;
  virtual bool cerrada() const = 0;
  virtual Enviado enviarBoton(int boton, bool down) = 0;
  virtual Enviado enviarTecla(int usage, const QString& key, bool down, int mods = 0) = 0;
  virtual Enviado enviarRueda(int dx, int dy) = 0;
  virtual Enviado enviarRaton(int monitor, int x, int y) = 0;
  virtual Enviado enviarSas() = 0;
  virtual Enviado enviarPortapapeles(const QString& texto) = 0;
  virtual Enviado seleccionarMonitor(int monitor) = 0;
  virtual Enviado enviarContrasena(const SecretBytes& password) = 0;
  virtual Enviado enviarArchivo(const QString& id, const QString& ruta) = 0;
  virtual Enviado cancelarArchivo(const QString& id) = 0;
  virtual void cerrar() = 0;

 signals:
  void evento(const varko::app::SessionEvent& e);
  void fotograma(const varko::app::VideoFrame& f);
  void terminado();
};

// One outgoing remote session on the sidecar: every line it writes carries
// its id.
class SesionRemota : public CanalDeSesion {
  Q_OBJECT
 public:
  SesionRemota(SessionClient* cliente, QString id);

  const QString& id() const override { return id_; }
  bool cerrada() const override { return cerrada_; }

  Enviado enviarBoton(int boton, bool down) override;
  Enviado enviarTecla(int usage, const QString& key, bool down, int mods = 0) override;
  Enviado enviarRueda(int dx, int dy) override;
  Enviado enviarRaton(int monitor, int x, int y) override;
  Enviado enviarSas() override;
  Enviado enviarPortapapeles(const QString& texto) override;
  Enviado seleccionarMonitor(int monitor) override;
  Enviado enviarContrasena(const SecretBytes& password) override;
  Enviado enviarArchivo(const QString& id, const QString& ruta) override;
  Enviado cancelarArchivo(const QString& id) override;
  void cerrar() override;

 private:
  friend class SessionClient;
  Enviado orden(const Orden& o);
  Enviado entrada(const Orden& msg);
  void terminar();
  void entregar(const SessionEvent& e);
  void entregar(const VideoFrame& f);

  QPointer<SessionClient> cliente_;
  const QString id_;
  bool cerrada_ = false;
};

}  // namespace varko::app
