#include "pantalla_de_sesion.hpp"

#include <QKeyEvent>
#include <chrono>
#include <cmath>
#include <QRegularExpression>
#include <QWheelEvent>

#include "varko/app/entrada_qt.hpp"

#include "varko/app/agrupar.hpp"
#include "varko/app/entrada.hpp"
#include "varko/app/session_bridge.hpp"
#include "varko/app/thumbnails.hpp"

#include <QFile>

namespace varko::app::sesion {
namespace {

std::optional<QString> token(const QString& t, const QString& nombre) {
  static const QRegularExpression blancos(QStringLiteral("\\s+"));
  for (const auto& parte : t.split(blancos, Qt::SkipEmptyParts))
    if (parte.startsWith(nombre) && parte.size() > nombre.size()) return parte.mid(nombre.size());
  return std::nullopt;
}

}  // namespace

QString motivoDeCierre(const std::optional<QString>& v) {
  if (!v) return QStringLiteral("sin motivo");
  if (v->startsWith(QLatin1String("Rejected"))) return QStringLiteral("el equipo no aceptó la conexión");
  if (v->startsWith(QLatin1String("PeerClosed"))) return QStringLiteral("el equipo cerró la sesión");
  if (v->startsWith(QLatin1String("Local"))) return QStringLiteral("cerrada desde aquí");
  if (v->startsWith(QLatin1String("Duration"))) return QStringLiteral("se alcanzó la duración máxima de la sesión");
  return *v;
}

QString describirEstado(const QString& t) {
  if (t.startsWith(QLatin1String("activa"))) {
    QString s = QStringLiteral("Conectado");
    if (auto ruta = token(t, QStringLiteral("ruta="))) {
      const QString r = *ruta == QLatin1String("Direct")  ? QStringLiteral("directa")
                        : *ruta == QLatin1String("Relay") ? QStringLiteral("por relay")
                                                          : *ruta;
      s += QStringLiteral(" · ruta ") + r;
    }
    if (intencionDe(t) == QStringLiteral("view")) s = QStringLiteral("Sólo ver: el equipo no te dio control · ") + s;
    return s;
  }
  if (t.startsWith(QLatin1String("estableciendo"))) return QStringLiteral("Estableciendo conexión…");
  if (t.startsWith(QStringLiteral("contraseña"))) return QStringLiteral("El equipo pide contraseña de acceso");
  if (t.startsWith(QLatin1String("cerrada")))
    return QStringLiteral("Sesión cerrada (") + motivoDeCierre(token(t, QStringLiteral("motivo="))) +
           QStringLiteral(")");
  return t;
}

QString idEspaciado(const QString& d) { return agruparId(d); }

PantallaDeSesion::PantallaDeSesion(Pestanas* pestanas, PestanaDeSesion* pestana, QObject* parent)
    : QObject(parent), pestanas_(pestanas), pestana_(pestana) {
  demora_ = [this](int ms, std::function<void()> paso) { QTimer::singleShot(ms, this, std::move(paso)); };
  relojPasajero_.setSingleShot(true);
  relojPasajero_.setInterval(3000);
  connect(&relojPasajero_, &QTimer::timeout, this, [this] { poner([&] { pasajero_.clear(); }); });
  cronometro_.start();
  diagnostico_ = qEnvironmentVariable("VK_VIDEO_DIAG");
  guardarMiniatura_ = [](std::int64_t id, QByteArray jpeg) { Miniaturas::instancia().guardar(id, std::move(jpeg)); };
  relojMedida_.setInterval(1000);
  connect(&relojMedida_, &QTimer::timeout, this, &PantallaDeSesion::medir);
  relojTarjeta_.setSingleShot(true);
  relojTarjeta_.setInterval(6000);
  connect(&relojTarjeta_, &QTimer::timeout, this, [this] {
    if (envio_ && envio_->fase() == FaseEnvio::hecho) poner([&] { envio_.reset(); });
  });
}

PantallaDeSesion::~PantallaDeSesion() {
  *vivo_ = false;
  if (pestana_) pestana_->setTomaTeclado(false);
  cerrar();
}

PantallaDeSesion::Abridor PantallaDeSesion::sobreElPuente(PuenteDeSesion* puente) {
  QPointer<PuenteDeSesion> p(puente);
  return [p](const QString& destino, std::function<void(Abierto)> hecho) {
    if (p.isNull()) return hecho(err(QStringLiteral("El puente de sesión no está disponible")));
    if (p->cliente() == nullptr) return hecho(err(QStringLiteral("el puente no se ha arrancado")));
    p->listo([destino, hecho](ClienteListo c) {
      if (!c) return hecho(err(c.error().mensaje));
      if (c.value().isNull()) return hecho(err(QStringLiteral("El puente de sesión se cerró")));
      auto s = c.value()->abrirSesion(destino);
      if (!s) return hecho(err(s.error().mensaje));
      hecho(Canal(std::move(s).value()));
    });
  };
}

void PantallaDeSesion::poner(const std::function<void()>& c) {
  if (cerrada_) return;
  c();
  emit cambio();
  informar();
}

void PantallaDeSesion::iniciar(const Abridor& abridor, std::optional<QString> sinVideo) {
  poner([&] {
    sinVideo_ = sinVideo ? std::optional(QStringLiteral("Sin vídeo: ") + *sinVideo) : std::nullopt;
    estado_ = QStringLiteral("Iniciando sesión…");
  });
  if (!pestana_ || !abridor) {
    poner([&] { fallo_ = QStringLiteral("El puente de sesión no está disponible"); });
    return;
  }
  std::weak_ptr<bool> vivo = vivo_;
  try {
    abridor(pestana_->destino(), [this, vivo](Abierto a) {
      if (vivo.expired() || cerrada_) {
        if (a) a.value()->cerrar();
        return;
      }
      if (!a || !a.value()) {
        // Whatever went wrong, the screen leaves the opening texts.
        const QString texto = a ? QStringLiteral("El puente de sesión se cerró") : a.error();
        poner([&] { fallo_ = texto.isEmpty() ? QStringLiteral("No se pudo abrir la sesión") : texto; });
        return;
      }
      canal_ = std::move(a).value();
      connect(canal_.get(), &CanalDeSesion::evento, this, &PantallaDeSesion::alEvento);
      connect(canal_.get(), &CanalDeSesion::terminado, this, &PantallaDeSesion::alCerrarseElPuente);
      connect(canal_.get(), &CanalDeSesion::fotograma, this, &PantallaDeSesion::alFotograma);
      relojMedida_.start();
      poner([&] { estado_ = QStringLiteral("Conectando…"); });
    });
  } catch (const std::exception& e) {
    poner([&] { fallo_ = QString::fromUtf8(e.what()); });
  } catch (...) {
    poner([&] { fallo_ = QStringLiteral("No se pudo abrir la sesión"); });
  }
}

QString PantallaDeSesion::avisoVisible() const {
  if (aviso_) return *aviso_;
  if (!pasajero_.isEmpty()) return pasajero_;
  if (sinVideo_) return *sinVideo_;
  if (video_ && video_->error()) return QStringLiteral("Vídeo: ") + *video_->error();
  return {};
}

QString PantallaDeSesion::mensajeDeContrasena() const {
  return peticion_ ? peticion_->mensaje().value_or(QString()) : QString();
}

void PantallaDeSesion::setEnVista(bool v) {
  if (enVista_ == v) return;
  if (!v) soltarTodo();
  poner([&] { enVista_ = v; });
  if (v && pendiente_ && !cerrada_) {
    auto r = *pendiente_;
    pendiente_.reset();
    pedirContrasena(r);
  }
}

void PantallaDeSesion::setEnfocada(bool v) {
  if (enfocada_ == v) return;
  if (!v) soltarTodo();
  poner([&] { enfocada_ = v; });
}

void PantallaDeSesion::alEvento(const SessionEvent& e) {
  if (cerrada_) return;
  if (const auto* s = std::get_if<StateEvent>(&e)) {
    if (!s->session) return;
    const bool activa = s->state.startsWith(QLatin1String("activa"));
    if (activa && intencionDe(s->state) == QStringLiteral("view") && !soloVer_) soltarTodo();
    aplicarEstado(s->state);
    if (auto r = PeticionDeContrasena::deEstado(s->state)) pedirContrasena(*r);
  } else if (const auto* c = std::get_if<ClipboardEvent>(&e)) {
    if (!enVista_) return;
    std::weak_ptr<bool> vivo = vivo_;
    portapapeles_.recibir(c->text, [this, vivo](bool escrito) {
      if (!vivo.expired() && escrito && !cerrada_) anotar(QStringLiteral("Portapapeles del equipo copiado aquí"));
    });
  } else if (const auto* a = std::get_if<ArchivoEvent>(&e)) {
    if (!envio_) return;
    auto nuevo = envio_->aplicar(*a);
    if (nuevo == *envio_) return;
    poner([&] { envio_ = std::move(nuevo); });
    if (envio_->fase() == FaseEnvio::hecho) relojTarjeta_.start();
  } else if (const auto* st = std::get_if<StatsEvent>(&e)) {
    if (!activa_) return;
    stats_ = *st;
    if (enVista_) poner([] {});
  } else if (const auto* er = std::get_if<ErrorEvent>(&e)) {
    const QString t = er->texto();
    poner([&] {
      if (tieneEstado_) aviso_ = t;
      else fallo_ = t;
    });
  }
}

void PantallaDeSesion::aplicarEstado(const QString& t) {
  poner([&] {
    tieneEstado_ = true;
    activa_ = t.startsWith(QLatin1String("activa"));
    if (!activa_) stats_.reset();
    soloVer_ = activa_ && intencionDe(t) == QStringLiteral("view");
    pideContrasena_ = t.startsWith(QStringLiteral("contraseña"));
    if (t.startsWith(QLatin1String("cerrada"))) {
      motivo_ = motivoDeCierre(token(t, QStringLiteral("motivo=")));
      fallarEnvio();
    }
    if (activa_) {
      sistema_ = sistemaRemoto(t);
      sas_ = varko::app::admiteSas(t);
      monitores_ = monitoresDe(t);
      if (std::find(monitores_.begin(), monitores_.end(), monitor_) == monitores_.end())
        monitor_ = monitorPrimario(t).value_or(monitor_);
    } else {
      monitores_.clear();
    }
    estado_ = describirEstado(t);
    if (activa_) aviso_.reset();
  });
}

void PantallaDeSesion::pedirContrasena(const PeticionDeContrasena& r) {
  if (preguntaAbierta_ || cerrada_) return;
  if (!enVista_) {
    pendiente_ = r;
    return;
  }
  poner([&] {
    peticion_ = r;
    preguntaAbierta_ = true;
  });
}

void PantallaDeSesion::responderContrasena(const QString& password) {
  if (!preguntaAbierta_ || cerrada_) return;
  poner([&] { preguntaAbierta_ = false; });
  if (!canal_) return terminar();
  const QByteArray utf8 = password.toUtf8();
  (void)canal_->enviarContrasena(SecretBytes(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size()))));
  poner([&] { estado_ = QStringLiteral("Comprobando la contraseña…"); });
}

void PantallaDeSesion::cancelarContrasena() {
  if (!preguntaAbierta_ || cerrada_) return;
  poner([&] { preguntaAbierta_ = false; });
  terminar();
}

void PantallaDeSesion::alCerrarseElPuente() {
  if (cerrada_) return;
  poner([&] {
    activa_ = false;
    soloVer_ = false;
    preguntaAbierta_ = false;
    fallarEnvio();
    if (fallo_ || motivo_) return;
    // A session that had a state ended; one that never had one did not open.
    if (tieneEstado_) motivo_ = QStringLiteral("El puente de sesión se cerró");
    else fallo_ = QStringLiteral("El puente de sesión se cerró");
  });
}

void PantallaDeSesion::terminar() {
  if (pestana_) emit pideCierre(pestana_);
}

void PantallaDeSesion::reconectar() {
  if (pestanas_ && pestana_) pestanas_->abrir(pestana_->nombre(), pestana_->displayId());
}

void PantallaDeSesion::cerrar() {
  if (cerrada_) return;
  soltarTodo();
  cerrada_ = true;
  relojPasajero_.stop();
  relojTarjeta_.stop();
  relojMedida_.stop();
  if (auto v = std::move(video_)) {
    disconnect(v.get(), nullptr, this, nullptr);
    v->cerrar([v] {});
  }
  if (auto c = std::move(canal_)) {
    disconnect(c.get(), nullptr, this, nullptr);
    c->cerrar();
  }
}

void PantallaDeSesion::informar() {
  if (!pestana_) return;
  pestana_->setTomaTeclado(enfocada_ && activa_ && !soloVer_ && enVista_);
  if (fallo_) pestana_->informar(FasePestana::fallida, fallo_);
  else if (motivo_) pestana_->informar(FasePestana::cerrada, motivo_);
  else if (activa_) pestana_->informar(soloVer_ ? FasePestana::soloVer : FasePestana::activa, std::nullopt, enviando());
  else if (pideContrasena_) pestana_->informar(FasePestana::contrasena);
  else pestana_->informar(FasePestana::conectando);
}

bool PantallaDeSesion::enviar(const std::function<Enviado(CanalDeSesion&)>& orden, bool tambienSoloVer) {
  if (!canal_ || !activa_ || cerrada_ || (soloVer_ && !tambienSoloVer)) return false;
  // A session layer or channel that is gone drops the command silently.
  return orden(*canal_).ok();
}

void PantallaDeSesion::enviarTecla(int usage, const QString& nombre, bool down, int mods) {
  (void)enviar([&](CanalDeSesion& c) { return c.enviarTecla(usage, nombre, down, mods); });
}

void PantallaDeSesion::setEnPrimerPlano(bool v) {
  if (primerPlano_ == v) return;
  if (!v) soltarTodo();
  primerPlano_ = v;
}

bool PantallaDeSesion::alTeclear(const QKeyEvent& e) {
  if (!activa_ || soloVer_ || !recibeInput()) return false;
  const auto m = e.modifiers();
  const bool tomaTeclado = pestana_ && pestana_->tomaTeclado();
  if (atajoDePestana(m & Qt::AltModifier, m & Qt::ControlModifier, m & Qt::MetaModifier, m & Qt::ShiftModifier,
                     e.key(), tomaTeclado))
    return true;  // the tab frame performs it
  // X11 repeats a held key as release and press pairs: the releases are dropped.
  if (e.type() == QEvent::KeyRelease && e.isAutoRepeat()) return true;
  int usage = usoDeTecla(e);
  QString nombre = nombreDeTecla(e);
  int mods = modsDeTecla(e);
  if (cmdViajaComoControl(sistema_, true)) {
    if (usage == kUsoCommandIzq || usage == kUsoCommandDer) {
      usage = usage == kUsoCommandIzq ? kUsoControlIzq : kUsoControlDer;
      nombre = QStringLiteral("Control");
    } else if (usage == 0 && nombre == QLatin1String("Meta")) {
      nombre = QStringLiteral("Control");
    }
    if (mods & kModCommand) mods = (mods & ~kModCommand) | kModControl;
  }
  if (usage == 0 && nombre.isEmpty()) return false;
  const bool down = e.type() != QEvent::KeyRelease;
  if (!down && usage != 0 && !pulsadas_.contains(usage)) return true;
  if (usage != 0) {
    if (down) pulsadas_.insert(usage);
    else pulsadas_.remove(usage);
  }
  auto envio = [this, usage, nombre, down, mods] { enviarTecla(usage, nombre, down, mods); };
  if (colaDePegado_) {
    colaDePegado_->push_back(envio);
    return true;
  }
  if (down && !e.isAutoRepeat() &&
      esAtajoDePegar(m & Qt::AltModifier, m & Qt::ControlModifier, m & Qt::MetaModifier, e.key())) {
    colaDePegado_.emplace();
    colaDePegado_->push_back(envio);
    pegar();
    return true;
  }
  envio();
  return true;
}

std::function<Enviado(const QString&)> PantallaDeSesion::envioDePortapapeles() {
  return [this](const QString& texto) -> Enviado {
    if (!recibeInput() || !canal_) return err(SessionException{QStringLiteral("la pestaña ya no está a la vista")});
    return canal_->enviarPortapapeles(texto);
  };
}

void PantallaDeSesion::pegar() {
  std::weak_ptr<bool> vivo = vivo_;
  auto soltarCola = [this, vivo] {
    if (vivo.expired() || !colaDePegado_) return;
    auto cola = std::move(*colaDePegado_);
    colaDePegado_.reset();
    if (!recibeInput()) return;
    for (auto& paso : cola) paso();
  };
  if (!puedePegar()) return soltarCola();
  portapapeles_.enviar(envioDePortapapeles(), [this, vivo, soltarCola](ResultadoPortapapeles r) {
    if (vivo.expired()) return;
    if (r == ResultadoPortapapeles::demasiadoGrande) anotar(QStringLiteral("El texto del portapapeles pasa de 1 MB"));
    if (r == ResultadoPortapapeles::enviado) demora_(80, soltarCola);
    else soltarCola();
  });
}

void PantallaDeSesion::pegarEnElEquipo() {
  if (!puedePegar()) return;
  std::weak_ptr<bool> vivo = vivo_;
  portapapeles_.enviar(envioDePortapapeles(), [this, vivo](ResultadoPortapapeles r) {
    if (vivo.expired() || cerrada_) return;
    switch (r) {
      case ResultadoPortapapeles::enviado:
        demora_(120, [this, vivo] {
          if (vivo.expired() || !recibeInput()) return;
          bool todas = true;
          for (const auto& p : atajoDePegarRemoto(sistema_))
            todas = enviar([&](CanalDeSesion& c) { return c.enviarTecla(p.usage, QString(), p.down, p.mods); }) && todas;
          // Said only once the keys went out.
          if (todas) decir(QStringLiteral("Pegado en el equipo remoto"));
        });
        break;
      case ResultadoPortapapeles::vacio:
        decir(QStringLiteral("No tienes texto copiado: copia algo aquí y vuelve a pulsar «Pegar»"));
        break;
      case ResultadoPortapapeles::demasiadoGrande: decir(QStringLiteral("El texto del portapapeles pasa de 1 MB")); break;
      case ResultadoPortapapeles::fallo: decir(QStringLiteral("No se pudo leer el portapapeles")); break;
    }
  });
}

void PantallaDeSesion::enviarSas() {
  if (!sas_) return;
  (void)enviar([](CanalDeSesion& c) { return c.enviarSas(); });
}

void PantallaDeSesion::elegirMonitor(int monitor) {
  if (!enviar([monitor](CanalDeSesion& c) { return c.seleccionarMonitor(monitor); }, true)) return;
  poner([&] { monitor_ = monitor; });
}

void PantallaDeSesion::botonesA(int botones) {
  for (const auto& cambio : cambiosDeBotones(botones_, botones))
    (void)enviar([&](CanalDeSesion& c) { return c.enviarBoton(cambio.first, cambio.second); });
  botones_ = botones & 0x1F;
}

void PantallaDeSesion::alRaton(double x, double y, double ancho, double alto, int botones) {
  if (!recibeInput()) return;
  const int nx = normalizar(x, ancho), ny = normalizar(y, alto);
  (void)enviar([&](CanalDeSesion& c) { return c.enviarRaton(monitor_, nx, ny); });
  botonesA(botones);
}

void PantallaDeSesion::alCancelarRaton() { botonesA(0); }

void PantallaDeSesion::alRueda(const QWheelEvent& e) {
  if (!recibeInput()) return;
  const auto pasos = pasosDeRueda(e);
  if (pasos.first == 0 && pasos.second == 0) return;
  (void)enviar([&](CanalDeSesion& c) { return c.enviarRueda(pasos.first, pasos.second); });
}

void PantallaDeSesion::soltarTodo() {
  colaDePegado_.reset();
  botonesA(0);
  for (int usage : std::as_const(pulsadas_)) enviarTecla(usage, QString(), false, 0);
  pulsadas_.clear();
}

void PantallaDeSesion::anotar(const QString& texto) {
  poner([&] { pasajero_ = texto; });
  relojPasajero_.start();
}

void PantallaDeSesion::decir(const QString& texto) {
  anotar(texto);
  emit dicho(texto);
}

void PantallaDeSesion::fallarEnvio() {
  if (!enviando()) return;
  ArchivoEvent e;
  e.id = envio_->id();
  e.state = EstadoArchivo::fallido;
  e.code = QStringLiteral("session");
  envio_ = envio_->aplicar(e);
}

void PantallaDeSesion::elegirArchivo() {
  if (eligiendo_ || !activa_ || soloVer_ || enviando() || cerrada_ || !selector_) return;
  eligiendo_ = true;
  soltarTodo();
  std::weak_ptr<bool> vivo = vivo_;
  selector_([this, vivo](Eleccion el) {
    if (vivo.expired()) return;
    eligiendo_ = false;
    if (cerrada_) return;
    if (el.error) {
      poner([&] { aviso_ = QStringLiteral("No se pudo abrir el selector de archivos (") + *el.error + QStringLiteral(")"); });
      return;
    }
    if (!el.ruta) return;
    relojTarjeta_.stop();
    const QString id = QStringLiteral("envio-%1").arg(++envios_);
    const QString nombreDelArchivo = el.nombre.value_or(*el.ruta);
    poner([&] { envio_ = EnvioDeArchivo(id, nombreDelArchivo); });
    // A send that cannot start shows why instead of vanishing.
    const bool salio = canal_ && activa_ && !soloVer_ && canal_->enviarArchivo(id, *el.ruta).ok();
    if (!salio) poner([&] { fallarEnvio(); });
  });
}

void PantallaDeSesion::cancelarEnvio() {
  if (!enviando() || envio_->cancelando()) return;
  poner([&] { envio_ = envio_->alCancelar(); });
  const QString id = envio_->id();
  // A cancel that cannot be sent ends the send here: nothing will answer it.
  if (!enviar([&](CanalDeSesion& c) { return c.cancelarArchivo(id); })) poner([&] { fallarEnvio(); });
}

void PantallaDeSesion::cerrarEnvio() {
  relojTarjeta_.stop();
  poner([&] { envio_.reset(); });
}

QString PantallaDeSesion::envioDetalle() const {
  if (!envio_) return {};
  switch (envio_->fase()) {
    case FaseEnvio::fallido: return envio_->error().value_or(QStringLiteral("No se pudo enviar el archivo"));
    case FaseEnvio::hecho:
      return envio_->total() ? QStringLiteral("Enviado · ") + tamanoLegible(*envio_->total()) : QStringLiteral("Enviado");
    case FaseEnvio::enviando: break;
  }
  if (envio_->cancelando()) return QStringLiteral("Cancelando…");
  if (!envio_->total()) return QStringLiteral("Preparando…");
  const int por = static_cast<int>(std::floor(envio_->fraccion().value_or(0) * 100));
  return QStringLiteral("%1 % · ").arg(por) + tamanoLegible(envio_->enviados()) + QStringLiteral(" de ") +
         tamanoLegible(*envio_->total());
}

double PantallaDeSesion::envioFraccion() const {
  if (!envio_ || envio_->cancelando()) return -1;
  return envio_->fraccion().value_or(-1);
}

void PantallaDeSesion::iniciarConVideo(const Abridor& abridor) {
  std::weak_ptr<bool> vivo = vivo_;
  VarkoVideo::crear([this, vivo, abridor](Result<std::shared_ptr<VarkoVideo>, VarkoVideoException> r) {
    if (vivo.expired() || cerrada_) {
      if (r) r.value()->cerrar([v = r.value()] {});
      return;
    }
    if (!r) return iniciar(abridor, r.error().mensaje);
    video_ = std::move(r).value();
    connect(video_.get(), &VarkoVideo::tamanoCambiado, this, [this] { poner([] {}); });
    connect(video_.get(), &VarkoVideo::errorCambiado, this, [this] { poner([] {}); });
    iniciar(abridor);
  });
}

void PantallaDeSesion::alFotograma(const VideoFrame& f) {
  if (cerrada_) return;
  medidas_.alFotograma(f.bytes.largo, cronometro_.nsecsElapsed() / 1000);
  if (video_) video_->alimentar(f.bytes, f.ptsUs, f.key);
}

void PantallaDeSesion::medir() {
  if (cerrada_) return;
  bool miniatura = false;
  const auto s = medidas_.medir(video_ ? video_->decodificados() : 0, activa_, miniatura);
  if (activa_ && !diagnostico_.isEmpty()) {
    QFile f(diagnostico_);
    if (f.open(QIODevice::Append | QIODevice::Text)) {
      const qint64 us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
      f.write(lineaDeDiagnostico(QDateTime::fromMSecsSinceEpoch(us / 1000), us, s, stats_).toUtf8());
    }
  }
  if (miniatura && video_ && pestana_) {
    const std::int64_t id = pestana_->displayId();
    auto guardar = guardarMiniatura_;
    video_->miniatura([id, guardar](std::optional<QByteArray> jpeg) {
      if (jpeg && !jpeg->isEmpty() && guardar) guardar(id, *jpeg);
    });
  }
  if (enVista_) poner([] {});
}

}  // namespace varko::app::sesion
