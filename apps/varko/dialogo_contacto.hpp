// The address-book entry dialog: adds an entry by display ID and name, or
// renames one (its ID then locked). It gives the typed entry to whoever
// opened it, once, or nothing when cancelled.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace varko::app {

struct DatosDeContacto {
  std::int64_t displayId = 0;
  QString nombre;
};

class DialogoContacto : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool abierto READ abierto NOTIFY cambio)
  Q_PROPERTY(QString titulo READ titulo NOTIFY cambio)
  Q_PROPERTY(bool idBloqueado READ idBloqueado NOTIFY cambio)
  Q_PROPERTY(QString id READ id WRITE ponerId NOTIFY cambio)
  Q_PROPERTY(QString nombre READ nombre WRITE ponerNombre NOTIFY cambio)
  Q_PROPERTY(bool puedeGuardar READ puedeGuardar NOTIFY cambio)

 public:
  static constexpr int kNombreMax = 64;
  using AlCerrar = std::function<void(std::optional<DatosDeContacto>)>;

  explicit DialogoContacto(QObject* parent = nullptr) : QObject(parent) {}

  // A dialog still open is cancelled first.
  void abrir(std::optional<std::int64_t> displayId, std::optional<QString> nombre, AlCerrar alCerrar);

  bool abierto() const { return abierto_; }
  QString titulo() const;
  bool idBloqueado() const { return idBloqueado_; }
  QString id() const { return id_; }
  QString nombre() const { return nombre_; }
  void ponerId(const QString& t);
  void ponerNombre(const QString& t);
  // The entry the fields give: nine digits not starting with 0 (white
  // space, "-" and "." ignored) and a name of 1 to 64 characters once
  // trimmed.
  std::optional<DatosDeContacto> datos() const;
  bool puedeGuardar() const { return datos().has_value(); }

  // Closes with the entry, when the fields give one.
  Q_INVOKABLE void guardar();
  Q_INVOKABLE void cancelar();

 signals:
  void cambio();

 private:
  void cerrar(std::optional<DatosDeContacto> datos);

  bool abierto_ = false;
  bool idBloqueado_ = false;
  bool renombrando_ = false;
  QString id_;
  QString nombre_;
  AlCerrar alCerrar_;
};

}  // namespace varko::app
