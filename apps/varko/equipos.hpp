// The main window's state: the organisation's devices loaded page by page
// through the cursor, the search that waits 300 ms after the last keystroke,
// one shared re-login when the access token expires, and the connect actions
// that open session tabs.
#pragma once

#include <QObject>
#include <QPointer>
#include <QHash>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pestanas_de_sesion.hpp"
#include "varko/app/api_client.hpp"
#include "varko/base/secret.hpp"

namespace varko::app {

// Runs `hacer` once after `ms`; the answer cancels it. Qt's timers by
// default; tests give their own clock.
using Programador = std::function<std::function<void()>(std::chrono::milliseconds ms, std::function<void()> hacer)>;
Programador programadorQt(QObject* contexto);

class EstadoEquipos : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList equipos READ equipos NOTIFY cambioEquipos)
  Q_PROPERTY(qint64 total READ total NOTIFY cambioEquipos)
  Q_PROPERTY(bool hayMas READ hayMas NOTIFY cambioEquipos)
  Q_PROPERTY(bool cargando READ cargando NOTIFY cambioEquipos)
  Q_PROPERTY(bool cargandoMas READ cargandoMas NOTIFY cambioEquipos)
  Q_PROPERTY(QString error READ error NOTIFY cambioEquipos)
  Q_PROPERTY(QString errorDeTabla READ errorDeTabla NOTIFY cambioEquipos)
  Q_PROPERTY(QString busqueda READ busqueda NOTIFY cambioBusqueda)
  Q_PROPERTY(QString email READ email CONSTANT)
  Q_PROPERTY(QString vista READ vistaTexto NOTIFY cambioBusqueda)
  Q_PROPERTY(QString idEscrito READ idEscrito NOTIFY cambioBusqueda)
  Q_PROPERTY(QVariantMap vacio READ vacio NOTIFY cambioEquipos)
  Q_PROPERTY(QString seleccionado READ seleccionado WRITE ponerSeleccionado NOTIFY cambioSeleccion)
  Q_PROPERTY(varko::app::sesion::Pestanas* pestanas READ pestanas CONSTANT)

 public:
  static constexpr std::chrono::milliseconds kEsperaDeBusqueda{300};

  // `password` empty after a resume: a 401 then signs out.
  EstadoEquipos(std::shared_ptr<ApiClient> api, SecretBytes token, QString org, QString email, SecretBytes password,
                Programador programar, QObject* parent = nullptr);
  ~EstadoEquipos() override;

  QVariantList equipos() const;
  qint64 total() const { return total_; }
  bool hayMas() const { return cursor_.has_value(); }
  bool cargando() const { return cargando_; }
  bool cargandoMas() const { return cargandoMas_; }
  // The failed first page: the service's message, else a plain one.
  QString error() const;
  QString errorDeTabla() const;
  QString busqueda() const { return busqueda_; }
  QString email() const { return email_; }
  sesion::Pestanas* pestanas() { return &pestanas_; }
  // "todos", "favoritos", "recientes", "enLinea".
  QString vistaTexto() const;
  Q_INVOKABLE void ponerVistaTexto(const QString& vista);
  // The search text as a display ID, grouped; empty when it is none.
  QString idEscrito() const;
  bool hayFiltro() const;
  // What the empty table says: icono, titulo, texto.
  QVariantMap vacio() const;
  QString seleccionado() const { return seleccionado_; }
  void ponerSeleccionado(const QString& devId);
  const QList<Equipo>& lista() const { return equipos_; }
  int generacion() const { return generacion_; }

  Q_INVOKABLE void cargar();
  Q_INVOKABLE void cargarMas();
  // Room left below the table's visible part, in px.
  Q_INVOKABLE void alDesplazar(double restante);
  Q_INVOKABLE void alBuscar(const QString& texto);
  void ponerVista(VistaEquipos vista);
  Q_INVOKABLE void conectar(int indice);
  // Marks or unmarks the device at once and tells the service; a failure
  // puts back only the mark. The star waits while that device's change is
  // under way, and pages loaded meanwhile keep the new mark.
  Q_INVOKABLE void alternarFavorito(int indice);
  bool favoritoEnCurso(const QString& devId) const { return favoritosEnCurso_.contains(devId); }
  Q_INVOKABLE void conectarPorId();
  Q_INVOKABLE void conectarRapido(qint64 displayId);
  // The display ID a text parses as; 0 when it is none.
  Q_INVOKABLE qint64 idDe(const QString& texto) const { return parsearDisplayId(texto).value_or(0); }
  void ponerLibreta(std::optional<Libreta> libreta) { libreta_ = std::move(libreta); }

  // Runs a request with the current token; on a 401 renews the token once,
  // shared by every request that meets a 401 meanwhile, and runs it again.
  template <class T>
  void conSesion(std::function<void(const SecretBytes&, AlTerminar<T>)> peticion, AlTerminar<T> hecho);

 signals:
  void cambioEquipos();
  void cambioBusqueda();
  void cambioSeleccion();
  void aviso(const QString& texto);
  // A 401 without a kept password: back to the sign-in screen.
  void sesionTerminada();

 private:
  void renovar(std::function<void(std::optional<ApiError>)> luego);
  // `pedida`: the stamp taken when the page was asked for.
  void conFavoritosEnCurso(QList<Equipo>& equipos, int pedida) const;

  std::shared_ptr<ApiClient> api_;
  SecretBytes token_;
  QString org_;
  QString email_;
  SecretBytes password_;
  Programador programar_;
  std::function<void()> cancelarBusqueda_;
  std::optional<std::vector<std::function<void(std::optional<ApiError>)>>> reentrada_;
  QString busqueda_;
  VistaEquipos vista_ = VistaEquipos::todos;
  std::optional<QString> plataforma_;
  std::optional<Libreta> libreta_;
  QList<Equipo> equipos_;
  qint64 total_ = 0;
  std::optional<QString> cursor_;
  bool cargando_ = true;
  bool cargandoMas_ = false;
  std::optional<ApiError> fallo_;
  QString seleccionado_;
  int generacion_ = 0;
  int sesionesAntes_ = 0;
  bool enInicioAntes_ = true;
  // Devices whose favourite change is under way, with the value asked for,
  // and those whose change the service took, with the value and when: a page
  // asked for before the service took a change may bring the old value, so
  // it shows the new one instead.
  QHash<QString, bool> favoritosEnCurso_;
  QHash<QString, std::pair<bool, int>> favoritosHechos_;
  int sello_ = 0;
  sesion::Pestanas pestanas_;
  std::shared_ptr<bool> vivo_ = std::make_shared<bool>(true);
};

template <class T>
void EstadoEquipos::conSesion(std::function<void(const SecretBytes&, AlTerminar<T>)> peticion, AlTerminar<T> hecho) {
  std::weak_ptr<bool> vivo = vivo_;
  peticion(token_, [this, vivo, peticion, hecho](Result<T, ApiError> r) mutable {
    if (r || r.error().status != 401 || vivo.expired()) {
      hecho(std::move(r));
      return;
    }
    if (password_.empty()) {
      emit sesionTerminada();
      hecho(err(ApiError{ApiError::Tipo::servicio, QStringLiteral("La sesión terminó. Entra de nuevo."), std::nullopt, 401}));
      return;
    }
    renovar([this, vivo, peticion, hecho](std::optional<ApiError> fallo) mutable {
      if (fallo) {
        hecho(err(std::move(*fallo)));
        return;
      }
      if (vivo.expired()) return;
      peticion(token_, std::move(hecho));
    });
  });
}

}  // namespace varko::app
