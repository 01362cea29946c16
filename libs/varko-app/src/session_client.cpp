#include "varko/app/session_client.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "varko/base/encoding.hpp"
#include "varko/base/places.hpp"

namespace varko::app {
namespace {

constexpr int kIntentos = 100;
constexpr int kLectura = 64 * 1024;
// Reads per wake of one socket before the loop gets its turn again.
constexpr int kLecturasPorTurno = 16;

SessionException sinArrancar() { return SessionException{QStringLiteral("el sidecar no está arrancado (llama a start)")}; }

QString nombreDe(bool deVideo) { return deVideo ? QStringLiteral("de vídeo") : QStringLiteral("de control"); }

// The folder is removed with the process's normal end.
std::string& carpetaCreada() {
  static std::string carpeta;
  return carpeta;
}

void quitarCarpeta() {
  const std::string& c = carpetaCreada();
  if (c.empty()) return;
  ::unlink((c + "/control.sock").c_str());
  ::unlink((c + "/video.sock").c_str());
  ::rmdir(c.c_str());
}

}  // namespace

struct SessionClient::Arranque {
  Hecho hecho;
  std::vector<Hecho> otros;  // starts asked for while this one runs
  bool terminado = false;
  bool deVideo = false;  // connecting the video socket
};

// ---- paths ----

QString SessionClient::rutaSidecar() {
  const QString env = qEnvironmentVariable("VK_SESSION_SIDECAR");
  if (!env.isEmpty()) return env;
  const QString junto = QCoreApplication::applicationDirPath() + QStringLiteral("/varko-session");
  if (!QCoreApplication::applicationDirPath().isEmpty() && QFileInfo(junto).isFile()) return junto;
  return QStringLiteral("varko-session");
}

QString SessionClient::carpetaDeSocketsDelProceso() {
  static std::once_flag una;
  std::call_once(una, [] {
    const auto base = base::places::socket_base(base::places::Env::current());
    std::string plantilla = (base / "varko-session-XXXXXX").string();
    if (::mkdtemp(plantilla.data()) != nullptr) {
      carpetaCreada() = plantilla;
      std::atexit(quitarCarpeta);
    }
  });
  return QString::fromStdString(carpetaCreada());
}

SessionClient::SessionClient(QString carpetaDeDatos, QString raiz, QObject* parent)
    : SessionClient(std::move(carpetaDeDatos), std::move(raiz), Opciones{}, parent) {}

SessionClient::SessionClient(QString carpetaDeDatos, QString raiz, Opciones opciones, QObject* parent)
    : QObject(parent),
      carpetaDeDatos_(std::move(carpetaDeDatos)),
      raiz_(std::move(raiz)),
      opciones_(std::move(opciones)),
      lineas_([this](QByteArrayView l) { onLinea(l); },
              [this] {
                publicarError(SessionException{QStringLiteral("el sidecar escribió una línea de más de 8 MiB")});
              }) {
  if (opciones_.servicio) {
    servicio_ = *opciones_.servicio;
  } else if (auto a = ajustesDelServicio()) {
    servicio_ = *a;
  } else {
    errorDeAjustes_ = a.error();
  }
  const QString carpeta =
      opciones_.carpetaDeSockets.isEmpty() ? carpetaDeSocketsDelProceso() : opciones_.carpetaDeSockets;
  if (carpeta.isEmpty() && !errorDeAjustes_) {
    errorDeAjustes_ = SessionException{QStringLiteral("no se pudo crear la carpeta de los sockets del sidecar")};
  }
  rutaControl_ = carpeta + QStringLiteral("/control.sock");
  rutaVideo_ = carpeta + QStringLiteral("/video.sock");
  programa_ = opciones_.programa.isEmpty() ? rutaSidecar() : opciones_.programa;
}

SessionClient::~SessionClient() {
  if (arranque_) arranque_->terminado = true;
  if (control_ >= 0) ::close(control_);
  if (video_ >= 0) ::close(video_);
  if (proceso_ != nullptr) {
    // QProcess's own end kills and reaps the child.
    proceso_->disconnect(this);
  }
}

QStringList SessionClient::argumentos() const {
  return {QStringLiteral("--data"),   carpetaDeDatos_,
          QStringLiteral("--api"),    servicio_.api,
          QStringLiteral("--signal"), servicio_.signal,
          QStringLiteral("--root"),   servicio_.root.value_or(raiz_),
          QStringLiteral("--sig"),    servicio_.sig,
          QStringLiteral("--socket"), rutaControl_,
          QStringLiteral("--video-socket"), rutaVideo_};
}

qint64 SessionClient::pidDelSidecar() const { return proceso_ != nullptr ? proceso_->processId() : 0; }

int SessionClient::cerrarFd(int fd) { return opciones_.cerrarSocket ? opciones_.cerrarSocket(fd) : ::close(fd); }

// ---- start ----

void SessionClient::start(Hecho hecho) {
  if (arranque_ && !arranque_->terminado) {
    arranque_->otros.push_back(std::move(hecho));
    return;
  }
  if (proceso_ != nullptr) {
    QMetaObject::invokeMethod(this, [hecho = std::move(hecho)] { hecho(std::nullopt); }, Qt::QueuedConnection);
    return;
  }
  if (errorDeAjustes_) {
    QMetaObject::invokeMethod(this, [hecho = std::move(hecho), e = *errorDeAjustes_] { hecho(e); },
                              Qt::QueuedConnection);
    return;
  }
  arranque_ = std::make_shared<Arranque>();
  arranque_->hecho = std::move(hecho);
  procesoTerminado_ = false;
  proceso_ = new QProcess(this);
  proceso_->setProgram(programa_);
  proceso_->setArguments(argumentos());
  proceso_->setStandardOutputFile(QProcess::nullDevice());
  proceso_->setStandardErrorFile(QProcess::nullDevice());
  proceso_->setStandardInputFile(QProcess::nullDevice());
  if (servicio_.pins || servicio_.caFile) {
    // A test build's stand-in service: its pins and authority go with it.
    auto env = QProcessEnvironment::systemEnvironment();
    if (servicio_.pins) env.insert(QStringLiteral("VK_TLS_PINS"), *servicio_.pins);
    if (servicio_.caFile) env.insert(QStringLiteral("SSL_CERT_FILE"), *servicio_.caFile);
    proceso_->setProcessEnvironment(env);
  }
  // The sidecar ends with the app, even when the app is killed before it
  // could stop it.
  const pid_t padre = ::getpid();
  proceso_->setChildProcessModifier([padre] {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != padre) ::_exit(127);
  });
  connect(proceso_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) {
      procesoTerminado_ = true;
      SessionException x{proceso_->errorString()};
      x.sinLanzar = true;
      fallaArranque(std::move(x));
    }
  });
  connect(proceso_, &QProcess::finished, this, [this] {
    procesoTerminado_ = true;
    if (arranque_ && !arranque_->terminado) {
      fallaArranque(SessionException{QStringLiteral("el sidecar no abrió el socket ") + nombreDe(arranque_->deVideo)});
    }
  });
  proceso_->start();
  if (procesoTerminado_) return;
  conectar(1, 20, false);
}

void SessionClient::fallaArranque(SessionException e) {
  if (!arranque_ || arranque_->terminado) return;
  auto a = std::move(arranque_);
  a->terminado = true;
  for (auto& h : a->otros) h(e);
  a->hecho(std::move(e));
}

void SessionClient::conectar(int intento, int espera, bool deVideo) {
  if (!arranque_ || arranque_->terminado) return;
  arranque_->deVideo = deVideo;
  const QByteArray ruta = (deVideo ? rutaVideo_ : rutaControl_).toUtf8();
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  if (static_cast<std::size_t>(ruta.size()) >= sizeof(dir.sun_path)) {
    fallaArranque(SessionException{QStringLiteral("la ruta del socket ") + nombreDe(deVideo) +
                                   QStringLiteral(" es demasiado larga")});
    return;
  }
  std::memcpy(dir.sun_path, ruta.constData(), static_cast<std::size_t>(ruta.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&dir), sizeof dir) == 0) {
    conectado(fd, deVideo);
    return;
  }
  const int e = errno;
  if (fd >= 0) ::close(fd);
  if (e != ENOENT && e != ECONNREFUSED && e != EAGAIN && e != EINTR) {
    fallaArranque(SessionException{QStringLiteral("no se pudo conectar con el socket ") + nombreDe(deVideo) +
                                   QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(e))});
    return;
  }
  std::weak_ptr<Arranque> vivo = arranque_;
  QTimer::singleShot(espera, this, [this, vivo, intento, espera, deVideo] {
    if (vivo.expired() || vivo.lock()->terminado) return;
    if (intento >= kIntentos) {
      fallaArranque(SessionException{QStringLiteral("el sidecar no abrió el socket ") + nombreDe(deVideo)});
      return;
    }
    conectar(intento + 1, espera < 200 ? espera + 20 : espera, deVideo);
  });
}

void SessionClient::conectado(int fd, bool deVideo) {
  if (!deVideo) {
    control_ = fd;
    lecturaControl_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(lecturaControl_, &QSocketNotifier::activated, this, [this] { leerControl(); });
    escrituraControl_ = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    escrituraControl_->setEnabled(false);
    connect(escrituraControl_, &QSocketNotifier::activated, this, [this] { escribir(); });
    conectar(1, 20, true);
    return;
  }
  video_ = fd;
  bufer_ = std::make_unique<char[]>(kLectura);
  lecturaVideo_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(lecturaVideo_, &QSocketNotifier::activated, this, [this] { leerVideo(); });
  auto a = std::move(arranque_);
  a->terminado = true;
  for (auto& h : a->otros) h(std::nullopt);
  a->hecho(std::nullopt);
}

// ---- reading ----

void SessionClient::leerControl() {
  char buf[kLectura];
  for (int i = 0; i < kLecturasPorTurno && control_ >= 0; ++i) {
    const auto n = ::recv(control_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      lineas_.add(QByteArrayView(buf, n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    // A reset is the sidecar's end with bytes of ours still unread.
    if (n < 0 && errno != ECONNRESET) {
      publicarError(SessionException{QStringLiteral("error al leer del sidecar: ") +
                                     QString::fromLocal8Bit(std::strerror(errno))});
    }
    // The end of the stream.
    lecturaControl_->setEnabled(false);
    onSocketCerrado();
    return;
  }
}

void SessionClient::leerVideo() {
  std::vector<VideoFrame> frames;
  for (int i = 0; i < kLecturasPorTurno && video_ >= 0; ++i) {
    const auto n = ::recv(video_, bufer_.get(), kLectura, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // Its end and its errors are not the app's concern: the control
      // socket says when the sidecar is gone.
      cerrarVideo();
      break;
    }
    if (!framer_.add(bufer_.get(), static_cast<std::size_t>(n), frames)) {
      cerrarVideo();
      publicarError(SessionException{QStringLiteral("registro de vídeo de más de %1 MiB: se cierra el socket de vídeo")
                                         .arg(VideoFramer::kMaxRegistro / (1024 * 1024))});
      break;
    }
  }
  for (auto& f : frames) {
    for (auto& [id, s] : sesiones_) {
      if (id == f.session) {
        if (!s->cerrada()) s->entregar(f);
        break;
      }
    }
  }
}

void SessionClient::cerrarVideo() {
  if (video_ < 0) return;
  delete lecturaVideo_;
  lecturaVideo_ = nullptr;
  ::close(video_);
  video_ = -1;
}

void SessionClient::onLinea(QByteArrayView linea) {
  if (!is_utf8(std::string_view(linea.data(), static_cast<std::size_t>(linea.size())))) {
    publicarError(SessionException{QStringLiteral("evento ilegible del sidecar: texto que no es UTF-8")});
    return;
  }
  auto r = deLinea(linea);
  if (!r) {
    publicarError(SessionException{r.error().tipo == ErrorDeEvento::Tipo::formato
                                       ? QStringLiteral("evento ilegible del sidecar: ") + r.error().texto
                                       : QStringLiteral("evento del sidecar con campos inesperados")});
    return;
  }
  if (!*r) return;
  SessionEvent& e = **r;
  if (auto* api = std::get_if<ApiEvent>(&e)) {
    auto it = llamadas_.find(api->id);
    if (it == llamadas_.end()) return;
    auto cb = std::move(it->second);
    llamadas_.erase(it);
    QMetaObject::invokeMethod(this, [cb = std::move(cb), a = *api] { cb(a); }, Qt::QueuedConnection);
    return;
  }
  repartir(e);
}

void SessionClient::repartir(const SessionEvent& e) {
  if (auto id = sesionDe(e)) {
    for (auto& [sid, s] : sesiones_) {
      if (sid == *id) {
        if (!s->cerrada()) s->entregar(e);
        break;
      }
    }
  }
  publicar(e);
}

void SessionClient::publicar(SessionEvent e) {
  if (canalCerrado_) return;
  QMetaObject::invokeMethod(this, [this, e = std::move(e)] { emit evento(e); }, Qt::QueuedConnection);
}

void SessionClient::publicarError(SessionException e) {
  if (canalCerrado_) return;
  QMetaObject::invokeMethod(this, [this, e = std::move(e)] { emit errorDeEventos(e); }, Qt::QueuedConnection);
}

void SessionClient::cerrarCanal() {
  if (canalCerrado_) return;
  canalCerrado_ = true;
  QMetaObject::invokeMethod(this, [this] { emit eventosTerminados(); }, Qt::QueuedConnection);
}

void SessionClient::terminarSesiones() {
  auto sesiones = std::move(sesiones_);
  sesiones_.clear();
  for (auto& [id, s] : sesiones) s->terminar();
}

void SessionClient::quitarSesion(const QString& id) {
  for (auto it = sesiones_.begin(); it != sesiones_.end(); ++it) {
    if (it->first == id) {
      sesiones_.erase(it);
      return;
    }
  }
}

void SessionClient::onSocketCerrado() {
  if (control_ >= 0) {
    delete lecturaControl_;
    delete escrituraControl_;
    lecturaControl_ = nullptr;
    escrituraControl_ = nullptr;
    ::close(control_);
    control_ = -1;
  }
  salida_.clear();
  bytesPendientes_ = 0;
  ultimaDeSesion_.clear();
  terminarSesiones();
  auto llamadas = std::move(llamadas_);
  llamadas_.clear();
  for (auto& [id, cb] : llamadas) {
    ApiEvent a;
    a.error = QStringLiteral("network");
    QMetaObject::invokeMethod(this, [cb = std::move(cb), a] { cb(a); }, Qt::QueuedConnection);
  }
  cerrarCanal();
}

// ---- writing ----

Enviado SessionClient::enviar(const Orden& orden, const QString& sesion) {
  if (control_ < 0) return err(sinArrancar());
  Orden o = orden;
  if (!sesion.isEmpty()) o.texto("session", sesion);
  SecretText linea = o.linea();
  const bool movimiento = o.esMovimiento() && !sesion.isEmpty();
  if (movimiento && bytesPendientes_ > kSalidaMax) {
    // Behind: the newest pointer position replaces the one still waiting,
    // when nothing of that session was queued after it.
    auto it = ultimaDeSesion_.find(sesion);
    if (it != ultimaDeSesion_.end() && !salida_.empty() && it->second >= salida_.front().numero) {
      Pendiente& p = salida_[static_cast<std::size_t>(it->second - salida_.front().numero)];
      if (p.movimiento && p.escrito == 0) {
        bytesPendientes_ = bytesPendientes_ - p.linea.size() + linea.size();
        p.linea = std::move(linea);
        ++fundidos_;
        return {};
      }
    }
  }
  Pendiente p;
  p.numero = siguienteLinea_++;
  p.sesion = sesion;
  p.movimiento = movimiento;
  bytesPendientes_ += linea.size();
  p.linea = std::move(linea);
  if (!sesion.isEmpty()) ultimaDeSesion_[sesion] = p.numero;
  salida_.push_back(std::move(p));
  if (salida_.size() == 1) escribir();
  return {};
}

void SessionClient::escribir() {
  while (control_ >= 0 && !salida_.empty()) {
    Pendiente& p = salida_.front();
    const auto n = ::send(control_, p.linea.data() + p.escrito, p.linea.size() - p.escrito, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        escrituraControl_->setEnabled(true);
        return;
      }
      // The sidecar is gone; the reading side ends the channel.
      salida_.clear();
      bytesPendientes_ = 0;
      ultimaDeSesion_.clear();
      break;
    }
    p.escrito += static_cast<std::size_t>(n);
    bytesPendientes_ -= static_cast<std::size_t>(n);
    if (p.escrito < p.linea.size()) continue;
    if (!p.sesion.isEmpty()) {
      auto it = ultimaDeSesion_.find(p.sesion);
      if (it != ultimaDeSesion_.end() && it->second == p.numero) ultimaDeSesion_.erase(it);
    }
    salida_.pop_front();
  }
  if (escrituraControl_ != nullptr) escrituraControl_->setEnabled(false);
}

// ---- waiting for answers ----

void SessionClient::esperar(std::function<bool(const SessionEvent&)> predicado, QString operacion,
                            bool erroresComoEvento,
                            std::function<void(std::optional<SessionEvent>, std::optional<SessionException>)> fin) {
  struct Espera {
    std::function<void(std::optional<SessionEvent>, std::optional<SessionException>)> fin;
    std::vector<QMetaObject::Connection> conexiones;
    bool hecha = false;
    void acabar(SessionClient* c, std::optional<SessionEvent> e, std::optional<SessionException> x) {
      if (hecha) return;
      hecha = true;
      for (auto& k : conexiones) c->disconnect(k);
      auto f = std::move(fin);
      f(std::move(e), std::move(x));
    }
  };
  auto w = std::make_shared<Espera>();
  w->fin = std::move(fin);
  w->conexiones.push_back(connect(this, &SessionClient::evento, this,
                                  [this, w, predicado, operacion, erroresComoEvento](const SessionEvent& e) {
                                    const auto* error = std::get_if<ErrorEvent>(&e);
                                    if (error != nullptr && !error->session && !erroresComoEvento) {
                                      w->acabar(this, std::nullopt,
                                                SessionException{operacion + QStringLiteral(": ") + error->texto()});
                                    } else if (predicado(e)) {
                                      w->acabar(this, e, std::nullopt);
                                    }
                                  }));
  w->conexiones.push_back(connect(this, &SessionClient::errorDeEventos, this,
                                  [this, w](const SessionException& x) { w->acabar(this, std::nullopt, x); }));
  w->conexiones.push_back(connect(this, &SessionClient::eventosTerminados, this, [this, w, operacion] {
    w->acabar(this, std::nullopt, SessionException{operacion + QStringLiteral(": el sidecar se cerró")});
  }));
}

namespace {
void responderLuego(QObject* ctx, const Hecho& hecho, SessionException e) {
  QMetaObject::invokeMethod(ctx, [hecho, e = std::move(e)] { hecho(e); }, Qt::QueuedConnection);
}
}  // namespace

void SessionClient::login(const QString& email, SecretBytes password, Hecho hecho) {
  if (control_ < 0) return responderLuego(this, hecho, sinArrancar());
  esperar([](const SessionEvent& e) { return std::holds_alternative<StateEvent>(e) && std::get<StateEvent>(e).esOnline(); },
          QStringLiteral("no se pudo iniciar sesión"), false,
          [hecho](std::optional<SessionEvent>, std::optional<SessionException> x) { hecho(std::move(x)); });
  Orden o("login");
  o.texto("email", email).secreto("password", password);
  password.clear();
  (void)enviar(o);
}

void SessionClient::reanudar(Hecho hecho) {
  if (control_ < 0) return responderLuego(this, hecho, sinArrancar());
  esperar(
      [](const SessionEvent& e) {
        if (const auto* s = std::get_if<StateEvent>(&e)) return s->esOnline();
        const auto* x = std::get_if<ErrorEvent>(&e);
        return x != nullptr && !x->session;
      },
      QStringLiteral("no se pudo reanudar la sesión"), true,
      [hecho](std::optional<SessionEvent> e, std::optional<SessionException> x) {
        if (x) return hecho(std::move(x));
        if (const auto* error = std::get_if<ErrorEvent>(&*e)) {
          if (error->code == QLatin1String("login_required")) return hecho(SesionNoRecordada());
          return hecho(SessionException{QStringLiteral("no se pudo reanudar la sesión: ") + error->texto()});
        }
        hecho(std::nullopt);
      });
  (void)enviar(Orden("resume"));
}

void SessionClient::cerrarSesion(Hecho hecho) {
  if (control_ < 0) return responderLuego(this, hecho, sinArrancar());
  esperar(
      [](const SessionEvent& e) {
        const auto* s = std::get_if<StateEvent>(&e);
        return s != nullptr && !s->session && s->state == QLatin1String("logged_out");
      },
      QStringLiteral("cerrar sesión"), false,
      [hecho](std::optional<SessionEvent>, std::optional<SessionException> x) { hecho(std::move(x)); });
  (void)enviar(Orden("logout"));
}

void SessionClient::api(const QString& metodo, const QString& ruta, const std::optional<QString>& cuerpo,
                        RespuestaApi respuesta) {
  const qint64 id = ++contadorDeLlamadas_;
  Orden o("api");
  o.entero("id", id).texto("method", metodo).texto("path", ruta);
  if (cuerpo) o.texto("body", *cuerpo);
  if (control_ < 0) {
    QMetaObject::invokeMethod(this, [respuesta = std::move(respuesta)] { respuesta(err(sinArrancar())); },
                              Qt::QueuedConnection);
    return;
  }
  llamadas_.emplace(id, std::move(respuesta));
  (void)enviar(o);
}

Enviado SessionClient::cederAlAgente(bool on) { return enviar(Orden("yield").booleano("on", on)); }
Enviado SessionClient::permitirConexiones(bool allow) { return enviar(Orden("host").booleano("allow", allow)); }
Enviado SessionClient::pedirControl() { return enviar(Orden("control_request")); }
Enviado SessionClient::terminarEntrante(const QString& s) { return enviar(Orden("end").texto("session", s)); }
Enviado SessionClient::fijarAcceso(const SecretBytes& p) { return enviar(Orden("access_password").secreto("password", p)); }
Enviado SessionClient::quitarAcceso() { return enviar(Orden("access_clear")); }
Enviado SessionClient::modoDeAcceso(bool soloVer) {
  return enviar(Orden("access_mode").texto("mode", soloVer ? std::string_view("view") : std::string_view("control")));
}
Enviado SessionClient::responderEntrante(const QString& s, RespuestaEntrante r) {
  const std::string_view modo = r == RespuestaEntrante::soloVer       ? "view"
                                : r == RespuestaEntrante::controlTotal ? "control"
                                                                       : "reject";
  return enviar(Orden("respond").texto("session", s).texto("mode", modo));
}

Result<std::shared_ptr<SesionRemota>, SessionException> SessionClient::abrirSesion(const QString& destino) {
  const QString id = QStringLiteral("s") + QString::number(++contadorDeSesiones_);
  auto s = std::make_shared<SesionRemota>(this, id);
  sesiones_.emplace_back(id, s);
  auto r = enviar(Orden("connect").texto("session", id).texto("target", destino));
  if (!r) {
    quitarSesion(id);
    s->terminar();
    return err(r.error());
  }
  return s;
}

// ---- dispose ----

void SessionClient::dispose(Hecho hecho) {
  std::optional<SessionException> primero;
  if (arranque_) fallaArranque(SessionException{QStringLiteral("el sidecar no abrió el socket ") + nombreDe(arranque_->deVideo)});
  const auto cerrar = [&](int& fd, QSocketNotifier*& n1, QSocketNotifier* n2) {
    if (fd < 0) return;
    delete n1;
    n1 = nullptr;
    delete n2;
    if (cerrarFd(fd) != 0 && !primero) {
      primero = SessionException{QStringLiteral("no se pudo cerrar el socket del sidecar: ") +
                                 QString::fromLocal8Bit(std::strerror(errno))};
    }
    fd = -1;
  };
  const bool habiaControl = control_ >= 0;
  cerrar(control_, lecturaControl_, escrituraControl_);
  escrituraControl_ = nullptr;
  QSocketNotifier* nada = nullptr;
  cerrar(video_, lecturaVideo_, nada);
  if (habiaControl) onSocketCerrado();
  terminarSesiones();
  cerrarCanal();
  auto acabar = [this, hecho = std::move(hecho), primero] {
    // After the channel's end reached its listeners.
    QMetaObject::invokeMethod(this, [hecho, primero] { hecho(primero); }, Qt::QueuedConnection);
  };
  QProcess* p = proceso_;
  proceso_ = nullptr;
  if (p == nullptr || p->state() == QProcess::NotRunning) {
    if (p != nullptr) p->deleteLater();
    acabar();
    return;
  }
  p->disconnect(this);
  auto* plazo = new QTimer(p);
  plazo->setSingleShot(true);
  connect(plazo, &QTimer::timeout, p, [p] { p->kill(); });
  connect(p, &QProcess::finished, this, [p, acabar] {
    p->deleteLater();
    acabar();
  });
  p->terminate();
  plazo->start(2000);
}

// ---- SesionRemota ----

SesionRemota::SesionRemota(SessionClient* cliente, QString id) : cliente_(cliente), id_(std::move(id)) {}

Enviado SesionRemota::orden(const Orden& o) {
  if (cerrada_) return err(SessionException{QStringLiteral("la sesión ya está cerrada")});
  if (cliente_.isNull()) return err(sinArrancar());
  return cliente_->enviar(o, id_);
}

Enviado SesionRemota::entrada(const Orden& msg) { return orden(ordenDeEntrada(msg)); }

Enviado SesionRemota::enviarBoton(int b, bool down) { return entrada(mensaje::boton(b, down)); }
Enviado SesionRemota::enviarTecla(int usage, const QString& key, bool down, int mods) {
  return entrada(mensaje::tecla(usage, key, down, mods));
}
Enviado SesionRemota::enviarRueda(int dx, int dy) { return entrada(mensaje::rueda(dx, dy)); }
Enviado SesionRemota::enviarRaton(int mon, int x, int y) { return entrada(mensaje::raton(mon, x, y)); }
Enviado SesionRemota::enviarSas() { return entrada(mensaje::sas()); }
Enviado SesionRemota::enviarPortapapeles(const QString& t) { return orden(ordenPortapapeles(t)); }
Enviado SesionRemota::seleccionarMonitor(int m) { return orden(ordenMonitor(m)); }
Enviado SesionRemota::enviarContrasena(const SecretBytes& p) { return orden(Orden("password").secreto("password", p)); }
Enviado SesionRemota::enviarArchivo(const QString& id, const QString& ruta) {
  return orden(Orden("send_file").texto("id", id).texto("path", ruta));
}
Enviado SesionRemota::cancelarArchivo(const QString& id) { return orden(Orden("cancel_file").texto("id", id)); }

void SesionRemota::cerrar() {
  if (cerrada_) return;
  (void)orden(Orden("close"));
  terminar();
  if (!cliente_.isNull()) cliente_->quitarSesion(id_);
}

void SesionRemota::terminar() {
  if (cerrada_) return;
  cerrada_ = true;
  QMetaObject::invokeMethod(this, [this] { emit terminado(); }, Qt::QueuedConnection);
}

void SesionRemota::entregar(const SessionEvent& e) {
  QMetaObject::invokeMethod(this, [this, e] { emit evento(e); }, Qt::QueuedConnection);
}

void SesionRemota::entregar(const VideoFrame& f) {
  QMetaObject::invokeMethod(this, [this, f] { emit fotograma(f); }, Qt::QueuedConnection);
}

}  // namespace varko::app
