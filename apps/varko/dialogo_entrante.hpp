// The incoming-request dialog: one request at a time, oldest first. It
// opens for the oldest pending request whenever none is showing, counts
// down to the request's deadline once a second, sends one answer only, and
// closes once the request is no longer pending.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include "equipos.hpp"
#include "varko/app/this_computer.hpp"

namespace varko::app {

// "Un equipo que no está en tu lista" when the lookup does not know the peer.
using NombreDe = std::function<std::optional<QString>(const QString& devId)>;
QString quienEsPorId(const QString& devId, const NombreDe& nombreDe);
// At most 14 characters, else the first 14 and "…".
QString idCorto(const QString& texto);

class DialogoEntrante : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool abierto READ abierto NOTIFY cambio)
  Q_PROPERTY(QString sesion READ sesion NOTIFY cambio)
  Q_PROPERTY(QString quien READ quien NOTIFY cambio)
  Q_PROPERTY(QString identificador READ identificador NOTIFY cambio)
  Q_PROPERTY(QString peticion READ peticion NOTIFY cambio)
  Q_PROPERTY(QString advertencia READ advertencia NOTIFY cambio)
  Q_PROPERTY(QString plazo READ plazo NOTIFY cambio)
  Q_PROPERTY(bool archivos READ archivos NOTIFY cambio)
  Q_PROPERTY(bool respondido READ respondido NOTIFY cambio)
  Q_PROPERTY(bool controlHabilitado READ controlHabilitado NOTIFY cambio)
  Q_PROPERTY(QString notaDeControl READ notaDeControl NOTIFY cambio)

 public:
  DialogoEntrante(EsteEquipo* equipo, NombreDe nombreDe, Programador programar, QObject* parent = nullptr);
  ~DialogoEntrante() override;

  bool abierto() const { return sesion_.has_value(); }
  QString sesion() const { return sesion_.value_or(QString()); }
  QString quien() const;
  QString identificador() const;
  QString peticion() const;
  QString advertencia() const;
  QString plazo() const;
  bool archivos() const;
  bool respondido() const { return respondido_; }
  bool controlHabilitado() const;
  QString notaDeControl() const;

  // 0 only view, 1 full control (or files), 2 refuse; the first answer only.
  Q_INVOKABLE void responder(int respuesta);

 signals:
  void cambio();

 private:
  std::optional<PeticionEntrante> actual() const;
  void revisar();
  void alCambiar();
  void latir();

  QPointer<EsteEquipo> equipo_;
  NombreDe nombreDe_;
  Programador programar_;
  std::function<void()> cancelarLatido_;
  std::optional<QString> sesion_;
  bool respondido_ = false;
  std::shared_ptr<bool> vivo_ = std::make_shared<bool>(true);
};

}  // namespace varko::app
