#include "app_varko.hpp"

#include <QGuiApplication>

#include "varko/app/service_settings.hpp"

namespace varko::app {

namespace {

QString direccionApi() {
  auto a = ajustesDelServicio();
  return a ? a->api : QString();
}

// The service's pinned keys, as the build (or a test build's stand-in) gives them.
tls::PinSet pinesDelServicio() {
  auto a = ajustesDelServicio();
  if (!a || !a->pins) return {};
  auto p = tls::parse_pins(a->pins->toStdString());
  return p ? p.value() : tls::PinSet{};
}

std::shared_ptr<ApiClient> clienteDirecto() {
  return std::make_shared<ApiClient>(direccionApi(), std::make_shared<ClienteHttps>(pinesDelServicio()));
}

}  // namespace

AppVarko::AppVarko(QObject* parent)
    : QObject(parent), selector_(new SelectorDeArchivos(this)), fabrica_(new sesion::FabricaDePantallas(this)) {
  // The bridge is the one of the moment: it changes with each sign-in.
  fabrica_->setAbridor([this](const QString& destino, std::function<void(sesion::PantallaDeSesion::Abierto)> hecho) {
    sesion::PantallaDeSesion::sobreElPuente(puente_.data())(destino, std::move(hecho));
  });
  fabrica_->setSelector(selector_->selector());
  if (auto* g = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    connect(g, &QGuiApplication::applicationStateChanged, this, &AppVarko::alCambiarEstadoDeLaAplicacion);
}

void AppVarko::alCambiarEstadoDeLaAplicacion(Qt::ApplicationState estado) {
  fabrica_->setEnPrimerPlano(estado == Qt::ApplicationActive);
}

AppVarko::~AppVarko() {
  *vivo_ = false;
  quitar();
}

void AppVarko::quitar() {
  if (acceso_) delete acceso_.data();
  if (entrante_) delete entrante_.data();
  if (bloque_) delete bloque_.data();
  if (franja_) delete franja_.data();
  if (dialogoAcceso_) delete dialogoAcceso_.data();
  if (equipos_) delete equipos_.data();
  if (local_) {
    local_->dispose();
    delete local_.data();
  }
  if (puente_) {
    QPointer<PuenteDeSesion> p = puente_;
    puente_ = nullptr;
    p->cerrar([p] {
      if (p) p->deleteLater();
    });
  }
}

void AppVarko::arrancar() {
  auto* puente = new PuenteDeSesion(this);
  std::weak_ptr<bool> vivo = vivo_;
  QPointer<PuenteDeSesion> p(puente);
  puente->reanudar([this, vivo, p](std::optional<SessionException> fallo) {
    if (vivo.expired() || !p) return;
    auto abandonar = [this, p] {
      p->cerrar([p] {
        if (p) p->deleteLater();
      });
      mostrarAcceso();
    };
    if (fallo) {
      abandonar();
      return;
    }
    auto api = std::make_shared<ApiClient>(direccionApi(), p->clienteHttp());
    api->primeraOrg(SecretBytes{}, [this, vivo, p, api, abandonar](Result<QString, ApiError> org) {
      if (vivo.expired() || !p) return;
      if (!org) {
        abandonar();
        return;
      }
      puente_ = p;
      mostrarEquipos(api, Entrada{SecretBytes{}, org.value(), PuenteDeSesion::correoRecordado().value_or(QString()),
                                  SecretBytes{}});
    });
  });
}

void AppVarko::mostrarAcceso() {
  quitar();
  acceso_ = new Acceso(clienteDirecto(), QStringLiteral(VARKO_CONSOLE_URL), abrirEnNavegador, this);
  connect(acceso_, &Acceso::entrado, this, [this] {
    auto e = acceso_->tomarEntrada();
    if (!e) return;
    mostrarEquipos(clienteDirecto(), std::move(*e));
  });
  pantalla_ = QStringLiteral("acceso");
  emit cambioPantalla();
}

void AppVarko::mostrarEquipos(std::shared_ptr<ApiClient> api, Entrada entrada) {
  if (acceso_) acceso_->deleteLater();
  acceso_ = nullptr;
  if (equipos_) delete equipos_.data();
  if (!puente_) {
    // Signed in here: the window starts the sidecar with the same account.
    puente_ = new PuenteDeSesion(this);
    local_ = new EsteEquipo(puente_, {}, this);
    puente_->arrancar(entrada.email, entrada.password.clone());
  } else {
    local_ = new EsteEquipo(puente_, {}, this);
    puente_->repetirAvisos();
  }
  equipos_ = new EstadoEquipos(std::move(api), std::move(entrada.token), entrada.org, entrada.email,
                               std::move(entrada.password), programadorQt(this), this);
  QPointer<EstadoEquipos> estado = equipos_;
  const NombreDe nombreDe = [estado](const QString& devId) -> std::optional<QString> {
    if (!estado) return std::nullopt;
    for (const auto& e : estado->lista())
      if (e.devId == devId) return e.nombre;
    return std::nullopt;
  };
  entrante_ = new DialogoEntrante(local_, nombreDe, programadorQt(this), this);
  bloque_ = new BloqueEsteEquipo(local_, this);
  franja_ = new FranjaDeConectados(local_, nombreDe, this);
  dialogoAcceso_ = new DialogoAcceso(local_, this);
  connect(equipos_, &EstadoEquipos::sesionTerminada, this, &AppVarko::cerrarSesion);
  pantalla_ = QStringLiteral("equipos");
  emit cambioPantalla();
  equipos_->usarMiniaturas(&Miniaturas::instancia());
  equipos_->cargar();
  equipos_->cargarResumen();
}

void AppVarko::terminar(std::function<void()> hecho) {
  QPointer<PuenteDeSesion> p = puente_;
  puente_ = nullptr;
  if (!p) return hecho();
  p->cerrar([p, hecho = std::move(hecho)] {
    if (p) p->deleteLater();
    hecho();
  });
}

void AppVarko::cerrarSesion() {
  std::weak_ptr<bool> vivo = vivo_;
  auto salir = [this, vivo] {
    if (!vivo.expired() && pantalla_ == QLatin1String("equipos")) mostrarAcceso();
  };
  if (puente_) puente_->cerrarSesion(salir);
  else QMetaObject::invokeMethod(this, salir, Qt::QueuedConnection);
}

}  // namespace varko::app
