// The dialog that edits an organisation device's alias, icon and colour. It
// previews each choice, sends all three on every save through the operation
// it is opened with, stays open with the error when the save fails, and
// closes when it succeeds. One save at a time.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>

#include "varko/app/api_client.hpp"

namespace varko::app {

struct CambioDeEquipo {
  std::optional<QString> alias;
  std::optional<QString> color;
  std::optional<QString> icono;
};

class EditarEquipoDialog : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool abierto READ abierto NOTIFY cambio)
  Q_PROPERTY(QString nombre READ nombre WRITE ponerNombre NOTIFY cambio)
  Q_PROPERTY(int caracteres READ caracteres NOTIFY cambio)
  Q_PROPERTY(QString icono READ icono NOTIFY cambio)
  Q_PROPERTY(bool iconoAutomatico READ iconoAutomatico NOTIFY cambio)
  Q_PROPERTY(QString color READ color NOTIFY cambio)
  Q_PROPERTY(bool sinColor READ sinColor NOTIFY cambio)
  Q_PROPERTY(bool guardando READ guardando NOTIFY cambio)
  Q_PROPERTY(QString error READ error NOTIFY cambio)
  Q_PROPERTY(QString titulo READ titulo NOTIFY cambio)
  Q_PROPERTY(QString subtitulo READ subtitulo NOTIFY cambio)
  Q_PROPERTY(QString glifoAvatar READ glifoAvatar NOTIFY cambio)
  Q_PROPERTY(QString colorAvatar READ colorAvatar NOTIFY cambio)
  Q_PROPERTY(QVariantList opcionesDeIcono READ opcionesDeIcono CONSTANT)
  Q_PROPERTY(QVariantList opcionesDeColor READ opcionesDeColor CONSTANT)

 public:
  static constexpr int kNombreMax = 64;
  using Guardar = std::function<void(CambioDeEquipo, std::function<void(std::optional<ApiError>)>)>;

  explicit EditarEquipoDialog(QObject* parent = nullptr) : QObject(parent) {}

  // Opens for `equipo`; `guardar` runs the save and answers once.
  void abrir(const Equipo& equipo, Guardar guardar);

  bool abierto() const { return abierto_; }
  QString nombre() const { return nombre_; }
  void ponerNombre(const QString& t);
  int caracteres() const;
  QString icono() const { return icono_.value_or(QString()); }
  bool iconoAutomatico() const { return !icono_; }
  QString color() const { return color_.value_or(QString()); }
  bool sinColor() const { return !color_; }
  bool guardando() const { return guardando_; }
  QString error() const { return error_; }
  // The name the device will show: the typed one, else its name without alias.
  QString titulo() const;
  QString subtitulo() const;
  QString glifoAvatar() const;
  QString colorAvatar() const;
  static QVariantList opcionesDeIcono();
  static QVariantList opcionesDeColor();
  // The result: whether the last opening ended with a save.
  bool guardado() const { return guardado_; }

  // "" chooses the automatic icon or no colour.
  Q_INVOKABLE void elegirIcono(const QString& clave);
  Q_INVOKABLE void elegirColor(const QString& clave);
  Q_INVOKABLE void guardar();
  Q_INVOKABLE void cerrar();

 signals:
  void cambio();
  void cerrado(bool guardado);

 private:
  void terminar(bool guardado);

  bool abierto_ = false;
  Equipo equipo_;
  Guardar guardar_;
  QString nombre_;
  std::optional<QString> icono_;
  std::optional<QString> color_;
  bool guardando_ = false;
  bool guardado_ = false;
  QString error_;
  // Each opening is a new one: a save that ends after a close is dropped.
  int apertura_ = 0;
};

}  // namespace varko::app
