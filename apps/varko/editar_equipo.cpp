#include "editar_equipo.hpp"

#include "equipo_estilo.hpp"

namespace varko::app {

void EditarEquipoDialog::abrir(const Equipo& equipo, Guardar guardar) {
  ++apertura_;
  abierto_ = true;
  equipo_ = equipo;
  guardar_ = std::move(guardar);
  nombre_ = estilo::limitar(equipo.alias.value_or(QString()), kNombreMax);
  icono_ = equipo.icon;
  color_ = equipo.color;
  guardando_ = false;
  guardado_ = false;
  error_.clear();
  emit cambio();
}

void EditarEquipoDialog::ponerNombre(const QString& t) {
  const QString n = estilo::limitar(t, kNombreMax);
  if ((n == nombre_ && n == t) || guardando_) return;
  nombre_ = n;
  emit cambio();
}

int EditarEquipoDialog::caracteres() const { return estilo::caracteres(nombre_); }

QString EditarEquipoDialog::titulo() const {
  const QString n = nombre_.trimmed();
  if (!n.isEmpty()) return n;
  return equipo_.con([] { return std::optional<QString>(); }).nombre;
}

QString EditarEquipoDialog::subtitulo() const {
  return QStringLiteral("ID ") + equipo_.displayIdFormateado() + QStringLiteral("  ") +
         estilo::nombrePlataforma(equipo_.platform);
}

QString EditarEquipoDialog::glifoAvatar() const { return estilo::iconoDeAvatar(equipo_.platform, icono_); }
QString EditarEquipoDialog::colorAvatar() const { return estilo::colorDe(color_).value_or(QString()); }
QVariantList EditarEquipoDialog::opcionesDeIcono() { return estilo::opcionesDeIcono(); }
QVariantList EditarEquipoDialog::opcionesDeColor() { return estilo::opcionesDeColor(); }

void EditarEquipoDialog::elegirIcono(const QString& clave) {
  if (guardando_) return;
  icono_ = clave.isEmpty() ? std::nullopt : std::optional<QString>(clave);
  emit cambio();
}

void EditarEquipoDialog::elegirColor(const QString& clave) {
  if (guardando_) return;
  color_ = clave.isEmpty() ? std::nullopt : std::optional<QString>(clave);
  emit cambio();
}

void EditarEquipoDialog::guardar() {
  if (!abierto_ || guardando_ || !guardar_) return;
  const QString n = nombre_.trimmed();
  guardando_ = true;
  error_.clear();
  emit cambio();
  const int apertura = apertura_;
  guardar_(CambioDeEquipo{n.isEmpty() ? std::nullopt : std::optional<QString>(n), color_, icono_},
           [this, apertura](std::optional<ApiError> fallo) {
             if (apertura != apertura_ || !abierto_) return;
             guardando_ = false;
             if (!fallo) {
               terminar(true);
               return;
             }
             error_ = fallo->tipo == ApiError::Tipo::transporte ? QStringLiteral("No se pudo guardar. Revisa la conexión.")
                                                                : fallo->mensaje;
             emit cambio();
           });
}

void EditarEquipoDialog::cerrar() {
  if (abierto_ && !guardando_) terminar(false);
}

void EditarEquipoDialog::terminar(bool guardado) {
  ++apertura_;
  abierto_ = false;
  guardando_ = false;
  guardado_ = guardado;
  guardar_ = {};
  nombre_.clear();
  emit cambio();
  emit cerrado(guardado);
}

}  // namespace varko::app
