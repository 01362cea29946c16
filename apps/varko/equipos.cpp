#include "equipos.hpp"

#include <QTimer>
#include <QVariantMap>

#include "equipo_estilo.hpp"

namespace varko::app {

Programador programadorQt(QObject* contexto) {
  return [contexto](std::chrono::milliseconds ms, std::function<void()> hacer) -> std::function<void()> {
    auto* t = new QTimer(contexto);
    t->setSingleShot(true);
    QObject::connect(t, &QTimer::timeout, contexto, [t, hacer = std::move(hacer)] {
      t->deleteLater();
      hacer();
    });
    t->start(ms);
    QPointer<QTimer> p(t);
    return [p] {
      if (p) {
        p->stop();
        p->deleteLater();
      }
    };
  };
}

EstadoEquipos::EstadoEquipos(std::shared_ptr<ApiClient> api, SecretBytes token, QString org, QString email,
                             SecretBytes password, Programador programar, QObject* parent)
    : QObject(parent),
      api_(std::move(api)),
      token_(std::move(token)),
      org_(std::move(org)),
      email_(std::move(email)),
      password_(std::move(password)),
      programar_(std::move(programar)) {
  connect(&pestanas_, &sesion::Pestanas::cambio, this, [this] {
    // Coming back to the home content or closing a tab refreshes the list.
    const int n = pestanas_.cuantas();
    const bool enInicio = pestanas_.actual() == nullptr;
    const bool recargar = (enInicio && !enInicioAntes_) || n < sesionesAntes_;
    sesionesAntes_ = n;
    enInicioAntes_ = enInicio;
    if (recargar) {
      cargar();
      cargarResumen();
    }
  });
  connect(this, &EstadoEquipos::cambioEquipos, this, &EstadoEquipos::cambioDetalle);
  connect(this, &EstadoEquipos::cambioSeleccion, this, &EstadoEquipos::cambioDetalle);
  // Whether a recent host may be saved follows the address book.
  connect(this, &EstadoEquipos::cambioLibreta, this, &EstadoEquipos::cambioAccesos);
}

EstadoEquipos::~EstadoEquipos() {
  *vivo_ = false;
  if (cancelarBusqueda_) cancelarBusqueda_();
}

QVariantList EstadoEquipos::equipos() const {
  QVariantList l;
  l.reserve(equipos_.size());
  const QDateTime ahora = reloj_();
  for (const auto& e : equipos_) {
    const bool conHostname = e.hostname && !e.hostname->trimmed().isEmpty();
    l.push_back(QVariantMap{{QStringLiteral("nombre"), e.nombre},
                            {QStringLiteral("displayId"), QVariant::fromValue<qint64>(e.displayId)},
                            {QStringLiteral("displayIdFormateado"), e.displayIdFormateado()},
                            {QStringLiteral("platform"), e.platform},
                            {QStringLiteral("nombrePlataforma"), estilo::nombrePlataforma(e.platform)},
                            {QStringLiteral("online"), e.online},
                            {QStringLiteral("favorite"), e.favorite},
                            {QStringLiteral("devId"), e.devId},
                            {QStringLiteral("alias"), e.alias.value_or(QString())},
                            {QStringLiteral("hostname"), conHostname ? *e.hostname : QString()},
                            {QStringLiteral("glifo"), estilo::iconoDeAvatar(e.platform, e.icon)},
                            {QStringLiteral("colorAvatar"), estilo::colorDe(e.color).value_or(QString())},
                            {QStringLiteral("ultima"), e.lastConnectedAt ? estilo::hace(*e.lastConnectedAt, ahora) : QString()}});
  }
  return l;
}

void EstadoEquipos::cargar() {
  const int gen = ++generacion_;
  cargando_ = true;
  fallo_.reset();
  emit cambioEquipos();
  std::weak_ptr<bool> vivo = vivo_;
  const QString busqueda = busqueda_;
  const auto vista = vista_;
  const auto plataforma = plataforma_;
  auto pedida = std::make_shared<int>(0);
  conSesion<PaginaEquipos>(
      [this, busqueda, vista, plataforma, pedida](const SecretBytes& token, AlTerminar<PaginaEquipos> hecho) {
        *pedida = ++sello_;
        api_->equipos(token, org_, std::nullopt, plataforma, busqueda, vista, std::move(hecho));
      },
      [this, vivo, gen, pedida](Result<PaginaEquipos, ApiError> r) {
        if (vivo.expired() || gen != generacion_) return;
        if (r) {
          equipos_ = std::move(r->equipos);
          conFavoritosEnCurso(equipos_, *pedida);
          // Older changes are in this page; a later load needs them no more.
          for (auto it = favoritosHechos_.begin(); it != favoritosHechos_.end();)
            it = it->second < *pedida ? favoritosHechos_.erase(it) : std::next(it);
          total_ = r->total;
          cursor_ = std::move(r->nextCursor);
        } else {
          fallo_ = r.error();
        }
        cargando_ = false;
        emit cambioEquipos();
      });
}

void EstadoEquipos::cargarMas() {
  if (!cursor_ || cargandoMas_ || cargando_) return;
  const int gen = generacion_;
  cargandoMas_ = true;
  emit cambioEquipos();
  std::weak_ptr<bool> vivo = vivo_;
  const QString cursor = *cursor_;
  const QString busqueda = busqueda_;
  const auto vista = vista_;
  const auto plataforma = plataforma_;
  auto pedida = std::make_shared<int>(0);
  conSesion<PaginaEquipos>(
      [this, cursor, busqueda, vista, plataforma, pedida](const SecretBytes& token, AlTerminar<PaginaEquipos> hecho) {
        *pedida = ++sello_;
        api_->equipos(token, org_, cursor, plataforma, busqueda, vista, std::move(hecho));
      },
      [this, vivo, gen, pedida](Result<PaginaEquipos, ApiError> r) {
        if (vivo.expired()) return;
        if (gen == generacion_) {
          if (r) {
            conFavoritosEnCurso(r->equipos, *pedida);
            equipos_ += r->equipos;
            total_ = r->total;
            cursor_ = std::move(r->nextCursor);
          } else {
            emit aviso(r.error().tipo == ApiError::Tipo::transporte
                           ? QStringLiteral("No se pudieron cargar más equipos")
                           : r.error().mensaje);
          }
        }
        cargandoMas_ = false;
        emit cambioEquipos();
      });
}

void EstadoEquipos::conFavoritosEnCurso(QList<Equipo>& equipos, int pedida) const {
  for (auto& e : equipos) {
    std::optional<bool> valor;
    if (auto f = favoritosEnCurso_.constFind(e.devId); f != favoritosEnCurso_.constEnd()) {
      valor = *f;
    } else if (auto h = favoritosHechos_.constFind(e.devId); h != favoritosHechos_.constEnd() && h->second > pedida) {
      valor = h->first;
    }
    if (valor && e.favorite != *valor) e = e.con({}, {}, {}, *valor);
  }
}

void EstadoEquipos::alDesplazar(double restante) {
  if (restante < 300) cargarMas();
}

void EstadoEquipos::alBuscar(const QString& texto) {
  if (texto != busqueda_) {
    busqueda_ = texto;
    emit cambioBusqueda();
  }
  if (cancelarBusqueda_) cancelarBusqueda_();
  std::weak_ptr<bool> vivo = vivo_;
  cancelarBusqueda_ = programar_(kEsperaDeBusqueda, [this, vivo] {
    if (vivo.expired()) return;
    cancelarBusqueda_ = {};
    cargar();
  });
}

void EstadoEquipos::ponerVista(VistaEquipos vista) {
  if (vista == vista_) return;
  vista_ = vista;
  cargar();
}

QString EstadoEquipos::error() const {
  if (!fallo_) return {};
  return fallo_->tipo == ApiError::Tipo::transporte ? QStringLiteral("No se pudieron cargar los equipos") : fallo_->mensaje;
}

QString EstadoEquipos::errorDeTabla() const {
  if (!fallo_) return {};
  return fallo_->tipo == ApiError::Tipo::transporte ? QStringLiteral("Revisa la conexión e inténtalo de nuevo.")
                                                    : fallo_->mensaje;
}

QString EstadoEquipos::vistaTexto() const {
  switch (vista_) {
    case VistaEquipos::todos: return QStringLiteral("todos");
    case VistaEquipos::favoritos: return QStringLiteral("favoritos");
    case VistaEquipos::recientes: return QStringLiteral("recientes");
    case VistaEquipos::enLinea: return QStringLiteral("enLinea");
  }
  return {};
}

void EstadoEquipos::ponerVistaTexto(const QString& vista) {
  const VistaEquipos v = vista == QLatin1String("favoritos")   ? VistaEquipos::favoritos
                         : vista == QLatin1String("recientes") ? VistaEquipos::recientes
                         : vista == QLatin1String("enLinea")   ? VistaEquipos::enLinea
                                                               : VistaEquipos::todos;
  const bool cambia = v != vista_;
  ponerVista(v);
  if (cambia) emit cambioBusqueda();
}

QString EstadoEquipos::idEscrito() const {
  const auto id = parsearDisplayId(busqueda_);
  return id ? formatearDisplayId(*id) : QString();
}

bool EstadoEquipos::hayFiltro() const {
  return !busqueda_.trimmed().isEmpty() || vista_ != VistaEquipos::todos || plataforma_.has_value();
}

QVariantMap EstadoEquipos::vacio() const {
  auto m = [](const char* icono, const QString& titulo, const QString& texto) {
    return QVariantMap{{QStringLiteral("icono"), QString::fromLatin1(icono)},
                       {QStringLiteral("titulo"), titulo},
                       {QStringLiteral("texto"), texto}};
  };
  const bool sinBusqueda = busqueda_.trimmed().isEmpty() && !plataforma_;
  if (const auto id = parsearDisplayId(busqueda_)) {
    return m("dialpad", QStringLiteral("Ese ID no está entre tus equipos"),
             QStringLiteral("Pulsa Conectar para pedir acceso al equipo ") + formatearDisplayId(*id) +
                 QStringLiteral("."));
  }
  if (!hayFiltro()) {
    return m("devices", QStringLiteral("Aún no hay equipos"),
             QStringLiteral("Los equipos de tu organización aparecerán aquí cuando se registren."));
  }
  if (vista_ == VistaEquipos::favoritos && sinBusqueda) {
    return m("star_outline", QStringLiteral("Aún no tienes favoritos"),
             QStringLiteral("Marca la estrella de un equipo para tenerlo siempre a mano."));
  }
  if (vista_ == VistaEquipos::recientes && sinBusqueda) {
    return m("history", QStringLiteral("Sin conexiones recientes"),
             QStringLiteral("Los equipos a los que te conectes aparecerán aquí."));
  }
  if (vista_ == VistaEquipos::enLinea && sinBusqueda) {
    return m("sensors_off", QStringLiteral("Ningún equipo en línea"),
             QStringLiteral("Cuando un equipo se conecte al servicio aparecerá aquí."));
  }
  return m("search_off", QStringLiteral("Sin resultados"), QStringLiteral("Ningún equipo coincide con la búsqueda."));
}

void EstadoEquipos::ponerSeleccionado(const QString& devId) {
  if (devId == seleccionado_) return;
  seleccionado_ = devId;
  emit cambioSeleccion();
}

void EstadoEquipos::conectar(int indice) {
  if (indice < 0 || indice >= equipos_.size()) return;
  pestanas_.abrir(equipos_[indice].nombre, equipos_[indice].displayId);
}

void EstadoEquipos::alternarFavorito(int indice) {
  if (indice < 0 || indice >= equipos_.size()) return;
  const QString devId = equipos_[indice].devId;
  if (favoritosEnCurso_.contains(devId)) return;
  const bool nuevo = !equipos_[indice].favorite;
  auto marcar = [this, devId](bool valor) {
    for (auto& e : equipos_)
      if (e.devId == devId) e = e.con({}, {}, {}, valor);
  };
  marcar(nuevo);
  favoritosEnCurso_.insert(devId, nuevo);
  emit cambioEquipos();
  std::weak_ptr<bool> vivo = vivo_;
  conSesion<Nada>(
      [this, devId, nuevo](const SecretBytes& token, AlTerminar<Nada> hecho) {
        api_->marcarFavorito(token, org_, devId, nuevo, std::move(hecho));
      },
      [this, vivo, devId, nuevo, marcar](Result<Nada, ApiError> r) {
        if (vivo.expired()) return;
        favoritosEnCurso_.remove(devId);
        if (r) {
          favoritosHechos_.insert(devId, {nuevo, ++sello_});
          if (!nuevo && vista_ == VistaEquipos::favoritos) cargar();
        } else {
          marcar(!nuevo);
          emit aviso(r.error().tipo == ApiError::Tipo::transporte ? QStringLiteral("No se pudo guardar el favorito")
                                                                  : r.error().mensaje);
        }
        emit cambioEquipos();
      });
}

void EstadoEquipos::conectarPorId() {
  const auto id = parsearDisplayId(busqueda_);
  if (!id) return;
  pestanas_.abrir(QStringLiteral("Equipo ") + QString::number(*id), *id);
}

void EstadoEquipos::conectarRapido(qint64 displayId) {
  for (const auto& e : equipos_) {
    if (e.displayId == displayId) {
      pestanas_.abrir(e.nombre, e.displayId);
      return;
    }
  }
  auto nombre = libreta_ ? libreta_->nombreDe(displayId) : std::nullopt;
  pestanas_.abrir(nombre.value_or(QStringLiteral("Equipo ") + formatearDisplayId(displayId)), displayId);
}

void EstadoEquipos::renovar(std::function<void(std::optional<ApiError>)> luego) {
  if (reentrada_) {
    reentrada_->push_back(std::move(luego));
    return;
  }
  reentrada_.emplace();
  reentrada_->push_back(std::move(luego));
  std::weak_ptr<bool> vivo = vivo_;
  api_->login(email_, password_, [this, vivo](Result<SecretBytes, ApiError> r) {
    if (vivo.expired()) return;
    auto esperando = std::move(*reentrada_);
    reentrada_.reset();
    std::optional<ApiError> fallo;
    if (r) token_ = std::move(r).value();
    else fallo = r.error();
    for (auto& f : esperando) f(fallo);
  });
}

}  // namespace varko::app
