#include "varko/app/session_bridge.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <filesystem>

#include "carpetas.hpp"
#include "varko/app/data_folder.hpp"
#include "varko/base/files.hpp"

namespace varko::app {
namespace {

constexpr std::uint64_t kMaxCuenta = 64 * 1024;

std::filesystem::path rutaDeCuenta() {
  return std::filesystem::path(carpetaDeDatos().toStdString()) / "cuenta.json";
}

void escribirCuenta(const QString& correo) {
  const QByteArray json = QJsonDocument(QJsonObject{{"correo", correo}}).toJson(QJsonDocument::Compact);
  (void)fs::replace_file(rutaDeCuenta(),
                         ByteView(reinterpret_cast<const std::uint8_t*>(json.constData()),
                                  static_cast<std::size_t>(json.size())),
                         0600);
}

}  // namespace

// One start: its waiters until it completes, then its result.
struct PuenteDeSesion::Arranque {
  std::optional<ClienteListo> resultado;
  std::vector<std::function<void(ClienteListo)>> esperando;
  QPointer<SessionClient> cliente;  // the client this start made
};

PuenteDeSesion::PuenteDeSesion(QObject* parent) : PuenteDeSesion(Opciones{}, parent) {}

PuenteDeSesion::PuenteDeSesion(Opciones opciones, QObject* parent) : QObject(parent), opciones_(std::move(opciones)) {
  qRegisterMetaType<AvisoLocal>();
  vigia_ = opciones_.vigia ? std::move(opciones_.vigia) : VigiaDelAgente::delSistema();
  if (opciones_.raiz.isEmpty()) opciones_.raiz = QStringLiteral(VARKO_SERVICE_ROOT);
}

PuenteDeSesion::~PuenteDeSesion() {
  cerrado_ = true;
  if (cliente_ != nullptr) {
    // Disposing stops the process; the client goes with the bridge.
    cliente_->disconnect(this);
    cliente_->dispose([](std::optional<SessionException>) {});
  }
}

QString PuenteDeSesion::carpetaDeDatos() { return app::carpetaDeDatos(); }

std::optional<QString> PuenteDeSesion::correoRecordado() {
  auto bytes = fs::read_file(rutaDeCuenta(), kMaxCuenta);
  if (!bytes) return std::nullopt;
  const auto doc = QJsonDocument::fromJson(
      QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())));
  const auto correo = doc.object().value(QLatin1String("correo"));
  if (!doc.isObject() || !correo.isString()) return std::nullopt;
  return correo.toString();
}

void PuenteDeSesion::avisar(AvisoLocal a) {
  if (cerrado_) return;
  QMetaObject::invokeMethod(
      this,
      [this, a = std::move(a)] {
        if (!cerrado_) emit aviso(a);
      },
      Qt::QueuedConnection);
}

// ---- starting ----

void PuenteDeSesion::arrancar(const QString& email, SecretBytes password) {
  email_ = email;
  password_ = std::move(password);
  vigilarAgente();
  iniciar(email_, password_->clone(), std::make_shared<Arranque>());
}

void PuenteDeSesion::reanudar(Hecho hecho) {
  vigilarAgente();
  auto a = std::make_shared<Arranque>();
  if (hecho) {
    a->esperando.push_back([hecho = std::move(hecho)](ClienteListo r) {
      hecho(r ? std::nullopt : std::optional<SessionException>(r.error()));
    });
  }
  iniciar(std::nullopt, std::nullopt, std::move(a));
}

void PuenteDeSesion::iniciar(std::optional<QString> email, std::optional<SecretBytes> password,
                             std::shared_ptr<Arranque> a) {
  // Whoever waited for an overtaken start waits for this one.
  if (arranque_ && !arranque_->resultado) {
    for (auto& w : arranque_->esperando) a->esperando.push_back(std::move(w));
    arranque_->esperando.clear();
  }
  arranque_ = a;
  avisar(AvisoArrancando{});
  auto credenciales = std::make_shared<std::optional<SecretBytes>>(std::move(password));
  soltar([this, a, email, credenciales] {
    if (arranque_ != a) return;  // overtaken while the old client went away
    if (cerrado_) return completar(a, err(SessionException{QStringLiteral("el puente se cerró")}));
    if (auto ec = crearCarpetaPrivada(carpetaDeDatos().toStdString())) {
      return fallar(a,
                    SessionException{QStringLiteral("Fallo local del puente de sesión: ") +
                                     QString::fromStdString(ec.message())},
                    QStringLiteral("Fallo local del puente de sesión"));
    }
    cliente_ = new SessionClient(carpetaDeDatos(), opciones_.raiz, opciones_.cliente, this);
    a->cliente = cliente_;
    connect(cliente_, &SessionClient::evento, this, &PuenteDeSesion::alEvento);
    connect(cliente_, &SessionClient::eventosTerminados, this, [this] {
      if (!cerrado_) avisar(AvisoFallo{QStringLiteral("El puente de sesión se cerró")});
    });
    cliente_->start([this, a, email, credenciales](std::optional<SessionException> e) {
      if (arranque_ != a || cliente_ != a->cliente || cliente_ == nullptr) return;
      if (e) {
        if (e->sinLanzar) {
          const QString programa =
              opciones_.cliente.programa.isEmpty() ? SessionClient::rutaSidecar() : opciones_.cliente.programa;
          const QString texto = QStringLiteral("No se pudo lanzar el puente de sesión (") + programa + ')';
          return fallar(a, SessionException{texto}, texto);
        }
        return fallar(a, *e, e->mensaje);
      }
      if (agentePresente_) (void)cliente_->cederAlAgente(true);
      auto tras = [this, a, email](std::optional<SessionException> x) {
        if (arranque_ != a || cliente_ != a->cliente || cliente_ == nullptr) return;
        if (x) return fallar(a, *x, x->mensaje);
        if (email) escribirCuenta(*email);
        if (cerrado_) return completar(a, err(SessionException{QStringLiteral("el puente se cerró")}));
        completar(a, QPointer<SessionClient>(cliente_));
      };
      if (email && *credenciales) {
        cliente_->login(*email, std::move(**credenciales), std::move(tras));
        credenciales->reset();
      } else {
        cliente_->reanudar(std::move(tras));
      }
    });
  });
}

void PuenteDeSesion::fallar(const std::shared_ptr<Arranque>& a, SessionException e, std::optional<QString> texto) {
  // Only this start's own client is dropped.
  if (cliente_ != nullptr && cliente_ == a->cliente) {
    soltar([this, a, e = std::move(e), texto = std::move(texto)] {
      if (texto) avisar(AvisoFallo{*texto});
      completar(a, err(e));
    });
    return;
  }
  if (texto) avisar(AvisoFallo{*texto});
  completar(a, err(std::move(e)));
}

void PuenteDeSesion::completar(const std::shared_ptr<Arranque>& a, ClienteListo r) {
  if (a->resultado) return;
  a->resultado = r;
  auto esperando = std::move(a->esperando);
  a->esperando.clear();
  for (auto& w : esperando) w(r);
}

void PuenteDeSesion::listo(std::function<void(ClienteListo)> hecho) {
  auto a = arranque_;
  if (a && !a->resultado) {
    a->esperando.push_back(std::move(hecho));
    return;
  }
  ClienteListo r = a ? *a->resultado : ClienteListo(err(SessionException{QStringLiteral("el puente no se ha arrancado")}));
  QMetaObject::invokeMethod(this, [hecho = std::move(hecho), r = std::move(r)] { hecho(r); }, Qt::QueuedConnection);
}

void PuenteDeSesion::soltar(std::function<void()> hecho) {
  if (hecho) trasDesechar_.push_back(std::move(hecho));
  SessionClient* c = cliente_;
  cliente_ = nullptr;
  if (c == nullptr) {
    if (desechando_ == 0) {
      auto todos = std::move(trasDesechar_);
      trasDesechar_.clear();
      QMetaObject::invokeMethod(this, [todos = std::move(todos)] {
        for (const auto& f : todos) f();
      }, Qt::QueuedConnection);
    }
    return;
  }
  c->disconnect(this);
  ++desechando_;
  c->dispose([this, c](std::optional<SessionException>) {
    c->deleteLater();
    if (--desechando_ > 0) return;
    auto todos = std::move(trasDesechar_);
    trasDesechar_.clear();
    for (const auto& f : todos) f();
  });
}

void PuenteDeSesion::reintentar() {
  if (cerrado_) return;
  if (email_ && password_) {
    iniciar(email_, password_->clone(), std::make_shared<Arranque>());
  } else {
    iniciar(std::nullopt, std::nullopt, std::make_shared<Arranque>());
  }
}

void PuenteDeSesion::cerrarSesion(std::function<void()> hecho) {
  std::error_code ec;
  std::filesystem::remove(rutaDeCuenta(), ec);
  // A later retry must not sign this account in again.
  email_.reset();
  password_.reset();
  auto una = std::make_shared<std::function<void()>>(std::move(hecho));
  auto terminar = [una] {
    if (!*una) return;
    auto f = std::move(*una);
    *una = nullptr;
    f();
  };
  if (cliente_ == nullptr) {
    QMetaObject::invokeMethod(this, terminar, Qt::QueuedConnection);
    return;
  }
  QTimer::singleShot(opciones_.plazoDeSalida, this, terminar);
  cliente_->cerrarSesion([terminar](std::optional<SessionException>) { terminar(); });
}

void PuenteDeSesion::cerrar(std::function<void()> hecho) {
  cerrado_ = true;
  email_.reset();
  password_.reset();
  disconnect(suscripcionVigia_);
  vigia_->cerrar();
  soltar([this, hecho = std::move(hecho)] {
    // A start still under way ends here.
    if (arranque_) completar(arranque_, err(SessionException{QStringLiteral("el puente se cerró")}));
    if (hecho) hecho();
  });
}

// ---- the agent ----

void PuenteDeSesion::vigilarAgente() {
  alAgente(vigia_->vigilar());
  if (!suscripcionVigia_) {
    suscripcionVigia_ = connect(vigia_.get(), &VigiaDelAgente::cambios, this, &PuenteDeSesion::alAgente);
  }
}

void PuenteDeSesion::alAgente(const Agente& estado) {
  agentePresente_ = estado.has_value();
  orden([on = agentePresente_](SessionClient& c) { return c.cederAlAgente(on); });
  avisar(AvisoAgente{estado, vigia_->configurable()});
}

void PuenteDeSesion::repetirAvisos() {
  if (ultimoEstado_) avisar(AvisoEstado{*ultimoEstado_});
  avisar(AvisoAgente{vigia_->leer(), vigia_->configurable()});
}

void PuenteDeSesion::configurarAgente() { (void)vigia_->configurar(); }

void PuenteDeSesion::cortarEnElAgente(const QString& sesion, std::function<void(bool)> hecho) {
  vigia_->cortar(sesion, [hecho = std::move(hecho)](Result<void, QString> r) {
    if (hecho) hecho(r.ok());
  });
}

// ---- events and commands ----

void PuenteDeSesion::alEvento(const SessionEvent& e) {
  if (const auto* d = std::get_if<EquipoEvent>(&e)) {
    ultimoEstado_ = d->estado;
    avisar(AvisoEstado{d->estado});
  } else if (const auto* s = std::get_if<EntranteEvent>(&e)) {
    avisar(AvisoEntrante{s->sesion});
  } else if (const auto* a = std::get_if<AccesoEvent>(&e)) {
    avisar(AvisoAcceso{a->resultado});
  }
}

template <class F>
void PuenteDeSesion::orden(F f) {
  if (cliente_ == nullptr) return;
  (void)f(*cliente_);
}

template <class F>
void PuenteDeSesion::ordenDeAcceso(const QString& op, F f) {
  if (cliente_ == nullptr || !f(*cliente_).ok()) {
    avisar(AvisoAcceso{ResultadoDeAcceso{op, false, QStringLiteral("failed")}});
  }
}

void PuenteDeSesion::permitirConexiones(bool allow) {
  orden([allow](SessionClient& c) { return c.permitirConexiones(allow); });
}
void PuenteDeSesion::pedirControl() {
  orden([](SessionClient& c) { return c.pedirControl(); });
}
void PuenteDeSesion::terminarEntrante(const QString& sesion) {
  orden([&](SessionClient& c) { return c.terminarEntrante(sesion); });
}
void PuenteDeSesion::responderEntrante(const QString& sesion, RespuestaEntrante respuesta) {
  orden([&](SessionClient& c) { return c.responderEntrante(sesion, respuesta); });
}
void PuenteDeSesion::fijarAcceso(const SecretBytes& password) {
  ordenDeAcceso(QStringLiteral("set"), [&](SessionClient& c) { return c.fijarAcceso(password); });
}
void PuenteDeSesion::quitarAcceso() {
  ordenDeAcceso(QStringLiteral("clear"), [](SessionClient& c) { return c.quitarAcceso(); });
}
void PuenteDeSesion::modoDeAcceso(bool soloVer) {
  ordenDeAcceso(QStringLiteral("mode"), [soloVer](SessionClient& c) { return c.modoDeAcceso(soloVer); });
}

// ---- REST through the sidecar ----

void PuenteDeSesion::llamar(const QString& metodo, const QString& ruta, const std::optional<QString>& cuerpo,
                            std::function<void(RespuestaDelPuente)> respuesta) {
  listo([metodo, ruta, cuerpo, respuesta = std::move(respuesta)](ClienteListo r) {
    if (!r || r->isNull()) return respuesta(RespuestaDelPuente{std::nullopt, std::nullopt, QStringLiteral("login_required")});
    (*r)->api(metodo, ruta, cuerpo, [respuesta](Result<ApiEvent, SessionException> x) {
      // A sidecar that is no longer running cannot give a client either.
      if (!x) return respuesta(RespuestaDelPuente{std::nullopt, std::nullopt, QStringLiteral("login_required")});
      const ApiEvent& e = *x;
      respuesta(RespuestaDelPuente{e.status ? std::optional<int>(static_cast<int>(*e.status)) : std::nullopt, e.body,
                                   e.error});
    });
  });
}

std::shared_ptr<ClienteHttp> PuenteDeSesion::clienteHttp() {
  QPointer<PuenteDeSesion> puente(this);
  return std::make_shared<ClienteDelPuente>(
      [puente](const QString& metodo, const QString& ruta, const std::optional<QString>& cuerpo,
               std::function<void(RespuestaDelPuente)> respuesta) {
        if (!puente) {
          // The bridge is gone: like a bridge never started.
          QTimer::singleShot(0, [respuesta = std::move(respuesta)] {
            respuesta(RespuestaDelPuente{{}, {}, QStringLiteral("login_required")});
          });
          return;
        }
        puente->llamar(metodo, ruta, cuerpo, std::move(respuesta));
      });
}

void ClienteDelPuente::send(PeticionHttp peticion, AlResponder alResponder) {
  std::optional<QString> cuerpo;
  if (peticion.cuerpo && !peticion.cuerpo->isEmpty()) cuerpo = QString::fromUtf8(*peticion.cuerpo);
  QString destino = peticion.url.path(QUrl::FullyEncoded);
  if (peticion.url.hasQuery()) destino += QLatin1Char('?') + peticion.url.query(QUrl::FullyEncoded);
  auto responder = [peticion, alResponder = std::move(alResponder)](RespuestaDelPuente r) {
    RespuestaHttp h;
    h.peticion = peticion;
    h.cabeceras.push_back({"Content-Type", "application/json; charset=utf-8"});
    if (!r.error) {
      h.status = r.status.value_or(502);
      h.cuerpo = r.body.value_or(QString()).toUtf8();
    } else if (*r.error == QLatin1String("login_required")) {
      h.status = 401;
      h.cuerpo = R"({"error":"invalid_token"})";
    } else {
      return alResponder(
          err(FalloHttp{QStringLiteral("sin respuesta del servidor (") + *r.error + ')', peticion.url}));
    }
    alResponder(std::move(h));
  };
  funcion_(QString::fromLatin1(peticion.metodo), destino, cuerpo, std::move(responder));
}

}  // namespace varko::app
