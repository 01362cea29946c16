// The device detail panel's data, the platform filter and the actions on one
// device: copying its ID and editing its alias, icon and colour.
#include <QClipboard>
#include <QGuiApplication>

#include "equipo_estilo.hpp"
#include "equipos.hpp"

namespace varko::app {

QVariantMap EstadoEquipos::detalle() const {
  if (seleccionado_.isEmpty()) return {};
  for (int i = 0; i < equipos_.size(); ++i) {
    const Equipo& e = equipos_[i];
    if (e.devId != seleccionado_) continue;
    const bool conHostname = e.hostname && !e.hostname->trimmed().isEmpty();
    return {{QStringLiteral("indice"), i},
            {QStringLiteral("devId"), e.devId},
            {QStringLiteral("nombre"), e.nombre},
            {QStringLiteral("displayId"), QVariant::fromValue<qint64>(e.displayId)},
            {QStringLiteral("displayIdFormateado"), e.displayIdFormateado()},
            {QStringLiteral("online"), e.online},
            {QStringLiteral("favorite"), e.favorite},
            {QStringLiteral("glifo"), estilo::iconoDeAvatar(e.platform, e.icon)},
            {QStringLiteral("colorAvatar"), estilo::colorDe(e.color).value_or(QString())},
            {QStringLiteral("plataforma"), estilo::nombrePlataforma(e.platform)},
            {QStringLiteral("hostname"), conHostname ? *e.hostname : QStringLiteral("—")},
            {QStringLiteral("alias"), e.alias.value_or(QStringLiteral("Sin asignar"))},
            {QStringLiteral("ultima"),
             e.lastConnectedAt ? estilo::hace(*e.lastConnectedAt, reloj_()) : QStringLiteral("Nunca")}};
  }
  return {};
}

QString EstadoEquipos::nombreDePlataforma() const {
  return plataforma_ ? estilo::nombrePlataforma(*plataforma_) : QString();
}

QVariantList EstadoEquipos::plataformas() { return estilo::plataformas(); }

void EstadoEquipos::ponerPlataforma(const QString& clave) {
  const auto nueva = clave.isEmpty() ? std::nullopt : std::optional<QString>(clave);
  if (nueva == plataforma_) return;
  plataforma_ = nueva;
  emit cambioBusqueda();
  cargar();
}

void EstadoEquipos::irAConexion() {
  const bool habiaFiltro = hayFiltro();
  if (cancelarBusqueda_) cancelarBusqueda_();
  cancelarBusqueda_ = {};
  busqueda_.clear();
  vista_ = VistaEquipos::todos;
  plataforma_.reset();
  emit cambioBusqueda();
  ponerSeleccionado(QString());
  if (habiaFiltro) cargar();
}

void EstadoEquipos::copiarId(qint64 displayId) {
  if (auto* c = QGuiApplication::clipboard()) c->setText(QString::number(displayId));
  emit aviso(QStringLiteral("ID ") + formatearDisplayId(displayId) + QStringLiteral(" copiado"));
}

void EstadoEquipos::reemplazar(const Equipo& nuevo) {
  for (auto& e : equipos_)
    if (e.devId == nuevo.devId) e = nuevo;
  emit cambioEquipos();
}

void EstadoEquipos::editar(int indice) {
  if (indice < 0 || indice >= equipos_.size()) return;
  const QString devId = equipos_[indice].devId;
  std::weak_ptr<bool> vivo = vivo_;
  edicion_.abrir(equipos_[indice], [this, vivo, devId](CambioDeEquipo c,
                                                       std::function<void(std::optional<ApiError>)> hecho) {
    conSesion<Nada>(
        [this, devId, c](const SecretBytes& token, AlTerminar<Nada> h) {
          api_->editarEquipo(token, org_, devId, c.alias, c.color, c.icono, std::move(h));
        },
        [this, vivo, devId, c, hecho = std::move(hecho)](Result<Nada, ApiError> r) {
          if (vivo.expired()) return;
          if (!r) {
            hecho(r.error());
            return;
          }
          for (const auto& e : equipos_) {
            if (e.devId != devId) continue;
            reemplazar(e.con([&] { return c.alias; }, [&] { return c.color; }, [&] { return c.icono; }));
            break;
          }
          hecho(std::nullopt);
        });
  });
}

}  // namespace varko::app
