// The main window's address book and organisation summary: loading them,
// saving, renaming and removing entries.
#include "equipo_estilo.hpp"
#include "equipos.hpp"

namespace varko::app {

namespace {

QString textoDeFallo(const ApiError& e, const char* generico) {
  return e.tipo == ApiError::Tipo::transporte ? QString::fromUtf8(generico) : e.mensaje;
}

QString cifra(const std::optional<std::int64_t>& n) {
  return n ? QString::number(*n) : QStringLiteral("—");
}

}  // namespace

void EstadoEquipos::usarMiniaturas(Miniaturas* m) {
  if (miniaturas_) disconnect(miniaturas_, nullptr, this, nullptr);
  miniaturas_ = m;
  // A new or deleted thumbnail shows at once.
  if (m) connect(m, &Miniaturas::cambiado, this, &EstadoEquipos::cambioLibreta);
  emit cambioLibreta();
}

void EstadoEquipos::cargarResumen() {
  std::weak_ptr<bool> vivo = vivo_;
  conSesion<ResumenFlota>(
      [this](const SecretBytes& token, AlTerminar<ResumenFlota> hecho) { api_->resumen(token, org_, std::move(hecho)); },
      [this, vivo](Result<ResumenFlota, ApiError> r) {
        if (vivo.expired()) return;
        if (r) {
          resumen_ = std::move(r).value();
          emit cambioResumen();
        }
        conSesion<QList<AccesoReciente>>(
            [this](const SecretBytes& token, AlTerminar<QList<AccesoReciente>> hecho) {
              api_->accesos(token, org_, std::move(hecho));
            },
            [this, vivo](Result<QList<AccesoReciente>, ApiError> a) {
              if (vivo.expired()) return;
              if (a) {
                accesos_ = std::move(a).value();
                emit cambioAccesos();
              }
              cargarLibreta();
            });
      });
}

QVariantMap EstadoEquipos::resumenTexto() const {
  if (!resumen_) return {};
  const auto& r = *resumen_;
  const bool ambos = r.devicesOnline && r.devicesTotal;
  return {{QStringLiteral("total"), cifra(r.devicesTotal)},
          {QStringLiteral("enLinea"), cifra(r.devicesOnline)},
          {QStringLiteral("desatendidos"), cifra(r.unattendedCurrent)},
          {QStringLiteral("sesiones"), cifra(r.sessionsCurrent)},
          {QStringLiteral("cabecera"), ambos ? QString::number(*r.devicesOnline) + QLatin1Char('/') +
                                                   QString::number(*r.devicesTotal) + QStringLiteral(" en línea")
                                             : QString()}};
}

QVariantList EstadoEquipos::accesosLista() const {
  QVariantList l;
  if (!accesos_) return l;
  const QDateTime ahora = reloj_();
  for (const auto& a : *accesos_) {
    const QString email = a.userEmail.value_or(QString());
    const qint64 id = a.hostDisplayId.value_or(0);
    QString modo = a.intent;
    if (a.intent == QLatin1String("control")) modo = QStringLiteral("Control total");
    else if (a.intent == QLatin1String("view")) modo = QStringLiteral("Sólo ver");
    else if (a.intent == QLatin1String("file")) modo = QStringLiteral("Archivos");
    QString cuando = estilo::hace(a.createdAt, ahora);
    if (auto d = a.duracion()) cuando += QStringLiteral(" · ") + *d;
    const bool lineaId = a.hostDisplayId && !a.host.startsWith(QLatin1String("ID "));
    l.push_back(QVariantMap{
        {QStringLiteral("id"), a.id},
        {QStringLiteral("email"), email},
        {QStringLiteral("viewer"), a.viewer},
        {QStringLiteral("host"), a.host},
        {QStringLiteral("lineaId"), lineaId ? QStringLiteral("ID ") + formatearDisplayId(id) : QString()},
        {QStringLiteral("displayId"), QVariant::fromValue<qint64>(a.hostDisplayId ? id : 0)},
        {QStringLiteral("guardar"), a.hostDisplayId && !a.hostOwn && !estaEnLibreta(id)},
        {QStringLiteral("modo"), modo},
        {QStringLiteral("cuando"), cuando},
        {QStringLiteral("enCurso"), a.status == QLatin1String("active") || a.status == QLatin1String("connecting")}});
  }
  return l;
}

QString EstadoEquipos::miniaturaDe(qint64 displayId) const {
  if (miniaturas_ == nullptr) return {};
  auto i = miniaturas_->de(displayId);
  return i ? QStringLiteral("image://miniaturas/") + i->id() : QString();
}

void EstadoEquipos::cargarLibreta() {
  const int gen = ++generacionLibreta_;
  std::weak_ptr<bool> vivo = vivo_;
  conSesion<Libreta>(
      [this](const SecretBytes& token, AlTerminar<Libreta> hecho) { api_->libreta(token, org_, std::move(hecho)); },
      [this, vivo, gen](Result<Libreta, ApiError> r) {
        if (vivo.expired() || !r || gen != generacionLibreta_) return;
        libreta_ = std::move(r).value();
        emit cambioLibreta();
      });
}

QVariantList EstadoEquipos::libretaLista() const {
  QVariantList l;
  if (!libreta_) return l;
  Miniaturas* m = miniaturas_;
  for (const auto& c : libreta_->contactos) {
    QString miniatura;
    if (m) {
      if (auto i = m->de(c.displayId)) miniatura = QStringLiteral("image://miniaturas/") + i->id();
    }
    l.push_back(QVariantMap{{QStringLiteral("displayId"), QVariant::fromValue<qint64>(c.displayId)},
                            {QStringLiteral("displayIdFormateado"), c.displayIdFormateado()},
                            {QStringLiteral("nombre"), c.name},
                            {QStringLiteral("miniatura"), miniatura}});
  }
  return l;
}

void EstadoEquipos::ponerVerLibreta(bool ver) {
  if (ver == verLibreta_) return;
  verLibreta_ = ver;
  emit cambioLibreta();
}

void EstadoEquipos::guardarEnLibreta(qint64 displayId, const QString& nombre) {
  std::weak_ptr<bool> vivo = vivo_;
  const bool renombrar = !nombre.isEmpty();
  dialogoContacto_.abrir(displayId > 0 ? std::optional<std::int64_t>(displayId) : std::nullopt,
                         renombrar ? std::optional<QString>(nombre) : std::nullopt,
                         [this, vivo](std::optional<DatosDeContacto> datos) {
                           if (!datos || vivo.expired()) return;
                           guardarContacto(std::move(*datos), true);
                         });
}

void EstadoEquipos::guardarContacto(DatosDeContacto datos, bool renombrarPestanas) {
  std::weak_ptr<bool> vivo = vivo_;
  conSesion<Nada>(
      [this, datos](const SecretBytes& token, AlTerminar<Nada> hecho) {
        api_->guardarContacto(token, org_, datos.displayId, datos.nombre, std::move(hecho));
      },
      [this, vivo, datos, renombrarPestanas](Result<Nada, ApiError> r) {
        if (vivo.expired()) return;
        if (!r) {
          emit aviso(textoDeFallo(r.error(), "No se pudo guardar en la libreta"));
          return;
        }
        emit aviso(QStringLiteral("«") + datos.nombre + QStringLiteral("» guardado en la libreta"));
        if (renombrarPestanas) pestanas_.renombrar(datos.displayId, datos.nombre);
        cargarLibreta();
      });
}

void EstadoEquipos::alternarEnLibreta(int indice) {
  if (indice < 0 || indice >= equipos_.size()) return;
  const Equipo& e = equipos_[indice];
  if (auto nombre = libreta_ ? libreta_->nombreDe(e.displayId) : std::nullopt) {
    quitarDeLibreta(e.displayId, *nombre);
    return;
  }
  guardarContacto(DatosDeContacto{e.displayId, e.nombre}, false);
}

void EstadoEquipos::quitarDeLibreta(qint64 displayId, const QString& nombre) {
  std::weak_ptr<bool> vivo = vivo_;
  conSesion<Nada>(
      [this, displayId](const SecretBytes& token, AlTerminar<Nada> hecho) {
        api_->quitarContacto(token, org_, displayId, std::move(hecho));
      },
      [this, vivo, displayId, nombre](Result<Nada, ApiError> r) {
        if (vivo.expired()) return;
        if (!r) {
          emit aviso(textoDeFallo(r.error(), "No se pudo quitar de la libreta"));
          return;
        }
        borrarMiniaturaSiNoEsEquipo(displayId);
        emit aviso(QStringLiteral("«") + nombre + QStringLiteral("» quitado de la libreta"));
        cargarLibreta();
      });
}

// Only a page of the organisation's devices is loaded: the thumbnail goes
// only when the service's own search finds no device with that ID. A failed
// or unclear search keeps it.
void EstadoEquipos::borrarMiniaturaSiNoEsEquipo(std::int64_t displayId) {
  if (!miniaturas_) return;
  for (const auto& e : equipos_)
    if (e.displayId == displayId) return;
  std::weak_ptr<bool> vivo = vivo_;
  conSesion<PaginaEquipos>(
      [this, displayId](const SecretBytes& token, AlTerminar<PaginaEquipos> hecho) {
        api_->equipos(token, org_, std::nullopt, std::nullopt, QString::number(displayId), VistaEquipos::todos,
                      std::move(hecho));
      },
      [this, vivo, displayId](Result<PaginaEquipos, ApiError> r) {
        if (vivo.expired() || !r || r->nextCursor || !miniaturas_) return;
        for (const auto& e : r->equipos)
          if (e.displayId == displayId) return;
        miniaturas_->borrar(displayId);
      });
}

void EstadoEquipos::abrirContacto(qint64 displayId, const QString& nombre) { pestanas_.abrir(nombre, displayId); }

bool EstadoEquipos::sePuedeGuardar(qint64 displayId) const {
  if (!libreta_ || libreta_->nombreDe(displayId)) return false;
  for (const auto& e : equipos_)
    if (e.displayId == displayId) return false;
  return true;
}

QString EstadoEquipos::limitar(const QString& texto, int max) const { return estilo::limitar(texto, max); }

}  // namespace varko::app
