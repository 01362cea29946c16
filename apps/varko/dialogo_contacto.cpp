#include "dialogo_contacto.hpp"

#include "equipo_estilo.hpp"
#include "varko/app/api_models.hpp"

namespace varko::app {

void DialogoContacto::abrir(std::optional<std::int64_t> displayId, std::optional<QString> nombre, AlCerrar alCerrar) {
  if (abierto_) cerrar(std::nullopt);
  abierto_ = true;
  idBloqueado_ = displayId.has_value();
  renombrando_ = nombre.has_value();
  id_ = displayId ? formatearDisplayId(*displayId) : QString();
  nombre_ = estilo::limitar(nombre.value_or(QString()), kNombreMax);
  alCerrar_ = std::move(alCerrar);
  emit cambio();
}

QString DialogoContacto::titulo() const {
  return renombrando_ ? QStringLiteral("Cambiar el nombre") : QStringLiteral("Guardar en la libreta");
}

void DialogoContacto::ponerId(const QString& t) {
  if (idBloqueado_ || t == id_) return;
  id_ = t.left(11);
  emit cambio();
}

void DialogoContacto::ponerNombre(const QString& t) {
  const QString n = estilo::limitar(t, kNombreMax);
  // A cut text notifies too, so that the field drops what was cut.
  if (n == nombre_ && n == t) return;
  nombre_ = n;
  emit cambio();
}

std::optional<DatosDeContacto> DialogoContacto::datos() const {
  const auto id = parsearDisplayId(id_);
  const QString n = nombre_.trimmed();
  if (!id || n.isEmpty() || estilo::caracteres(n) > kNombreMax) return std::nullopt;
  return DatosDeContacto{*id, n};
}

void DialogoContacto::guardar() {
  if (!abierto_) return;
  if (auto d = datos()) cerrar(std::move(d));
}

void DialogoContacto::cancelar() {
  if (abierto_) cerrar(std::nullopt);
}

void DialogoContacto::cerrar(std::optional<DatosDeContacto> datos) {
  abierto_ = false;
  id_.clear();
  nombre_.clear();
  auto f = std::move(alCerrar_);
  alCerrar_ = {};
  emit cambio();
  if (f) f(std::move(datos));
}

}  // namespace varko::app
