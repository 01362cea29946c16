// This computer's block: its ID and hosting state from the sidecar or the
// agent, the help lines, the allow switch and the unattended-access row. And
// the strip of the sessions connected to this computer, each with the way to
// end it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include "dialogo_entrante.hpp"
#include "varko/app/agrupar.hpp"
#include "varko/app/this_computer.hpp"

namespace varko::app {

class BloqueEsteEquipo : public QObject {
  Q_OBJECT
  // "agente", "preparando", "fallo" or "sidecar".
  Q_PROPERTY(QString caso READ caso NOTIFY cambio)
  Q_PROPERTY(bool enVerde READ enVerde NOTIFY cambio)
  Q_PROPERTY(QString fallo READ fallo NOTIFY cambio)
  Q_PROPERTY(QString id READ id NOTIFY cambio)
  Q_PROPERTY(QString idSinAgrupar READ idSinAgrupar NOTIFY cambio)
  Q_PROPERTY(bool listo READ listo NOTIFY cambio)
  // "verde", "gris" or "ambar".
  Q_PROPERTY(QString color READ color NOTIFY cambio)
  Q_PROPERTY(QString estado READ estado NOTIFY cambio)
  Q_PROPERTY(QString ayuda READ ayuda NOTIFY cambio)
  Q_PROPERTY(QString sinControl READ sinControl NOTIFY cambio)
  Q_PROPERTY(QString ayudaDeControl READ ayudaDeControl NOTIFY cambio)
  Q_PROPERTY(bool controlSePuedePedir READ controlSePuedePedir NOTIFY cambio)
  Q_PROPERTY(bool permitir READ permitir NOTIFY cambio)
  Q_PROPERTY(QString lineaDePermiso READ lineaDePermiso NOTIFY cambio)
  Q_PROPERTY(QString conectados READ conectados NOTIFY cambio)
  Q_PROPERTY(bool configurable READ configurable NOTIFY cambio)
  Q_PROPERTY(QString textoDeConfigurar READ textoDeConfigurar NOTIFY cambio)
  Q_PROPERTY(QString accesoTexto READ accesoTexto NOTIFY cambio)
  // "off", "on" or "pausa".
  Q_PROPERTY(QString accesoEstado READ accesoEstado NOTIFY cambio)
  // The side rail's badge: this computer's hosting state as the sidecar
  // reports it, whoever takes the connections.
  Q_PROPERTY(QString insignia READ insignia NOTIFY cambio)
  Q_PROPERTY(QString colorDeInsignia READ colorDeInsignia NOTIFY cambio)

 public:
  explicit BloqueEsteEquipo(EsteEquipo* equipo, QObject* parent = nullptr);

  QString caso() const;
  bool enVerde() const;
  QString fallo() const;
  QString id() const;
  QString idSinAgrupar() const;
  bool listo() const;
  QString color() const;
  QString estado() const;
  QString ayuda() const;
  QString sinControl() const;
  QString ayudaDeControl() const;
  bool controlSePuedePedir() const;
  bool permitir() const;
  QString lineaDePermiso() const;
  QString conectados() const;
  bool configurable() const;
  QString textoDeConfigurar() const;
  QString accesoTexto() const;
  QString accesoEstado() const;
  QString insignia() const;
  QString colorDeInsignia() const;

  Q_INVOKABLE void reintentar();
  Q_INVOKABLE void pedirControl();
  Q_INVOKABLE void permitirConexiones(bool allow);
  Q_INVOKABLE void configurarAgente();

 signals:
  void cambio();

 private:
  QPointer<EsteEquipo> equipo_;
};

// The alert rows of the sessions connected to this computer: first those the
// app's sidecar hosts, then the agent's. Each row is a map: clave, icono
// ("visibility" or "mouse"), titulo (bold), detalle (what follows it), nota
// (an agent session the app cannot end), texto (the three as styled text,
// the detail escaped), lineas (at most), boton
// ("desconectar", "desconectando", "configurar" or ""), claveBoton,
// textoBoton and sid.
QString quienEs(const SesionEntrante& sesion, const NombreDe& nombreDe);

class FranjaDeConectados : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList filas READ filas NOTIFY cambio)

 public:
  FranjaDeConectados(EsteEquipo* equipo, NombreDe nombreDe, QObject* parent = nullptr);

  QVariantList filas() const;

  Q_INVOKABLE void desconectar(const QString& sesion);
  Q_INVOKABLE void desconectarDelAgente(const QString& sid);
  Q_INVOKABLE void configurarAgente();

 signals:
  void cambio();

 private:
  QPointer<EsteEquipo> equipo_;
  NombreDe nombreDe_;
};

}  // namespace varko::app
