// The unattended-access dialog: set, change or remove the access password
// of this computer and choose what someone entering with it may do. It acts
// only on the result of a command it sent itself, so an old result never
// wipes a password being typed or closes a change under way.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "varko/app/this_computer.hpp"

namespace varko::app {

class DialogoAcceso : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString estado READ estado NOTIFY cambio)
  Q_PROPERTY(QString estadoTexto READ estadoTexto NOTIFY cambio)
  Q_PROPERTY(bool activo READ activo NOTIFY cambio)
  Q_PROPERTY(bool soloVer READ soloVer NOTIFY cambio)
  Q_PROPERTY(QString explicacion READ explicacion NOTIFY cambio)
  Q_PROPERTY(QString problema READ problema NOTIFY cambio)
  Q_PROPERTY(QString mensaje READ mensaje NOTIFY cambio)
  Q_PROPERTY(bool ocupado READ ocupado NOTIFY cambio)
  Q_PROPERTY(bool bloqueado READ bloqueado NOTIFY cambio)
  Q_PROPERTY(bool cambiando READ cambiando NOTIFY cambio)
  Q_PROPERTY(bool confirmando READ confirmando NOTIFY cambio)
  Q_PROPERTY(bool conCampos READ conCampos NOTIFY cambio)

 public:
  explicit DialogoAcceso(EsteEquipo* equipo, QObject* parent = nullptr);

  // "off", "on" or "pausa".
  QString estado() const;
  QString estadoTexto() const;
  bool activo() const;
  bool soloVer() const;
  QString explicacion() const;
  QString problema() const;
  QString mensaje() const;
  bool ocupado() const { return equipo_ && equipo_->ocupado(); }
  // Busy, or this computer's state unknown: the actions wait.
  bool bloqueado() const { return !equipo_ || equipo_->ocupado() || !equipo_->estado(); }
  bool cambiando() const { return cambiando_; }
  bool confirmando() const { return confirmando_; }
  bool conCampos() const { return !activo() || cambiando_; }

  // Checks the two fields; sets the password when they pass.
  Q_INVOKABLE void guardar(const QString& nueva, const QString& repetida);
  // A fresh opening: no message, no change and no removal under way.
  Q_INVOKABLE void abrir();
  Q_INVOKABLE void cambiar();
  Q_INVOKABLE void pedirQuitar();
  Q_INVOKABLE void quitar();
  Q_INVOKABLE void cancelar();
  Q_INVOKABLE void elegirModo(bool soloVer);

 signals:
  void cambio();
  // The fields are to be emptied.
  void vaciar();

 private:
  void alCambiar();
  template <class F>
  void enviar(F f);

  QPointer<EsteEquipo> equipo_;
  bool cambiando_ = false;
  bool confirmando_ = false;
  std::optional<QString> local_;
  // A command of this dialog is under way; its result is the next one.
  bool esperando_ = false;
  // Only results that arrived after this dialog's own command are shown.
  bool resultadoPropio_ = false;
};

}  // namespace varko::app
