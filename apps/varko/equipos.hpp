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

#include "dialogo_contacto.hpp"
#include "editar_equipo.hpp"
#include "pestanas_de_sesion.hpp"
#include "varko/app/api_client.hpp"
#include "varko/app/thumbnails.hpp"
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
  Q_PROPERTY(QVariantMap detalle READ detalle NOTIFY cambioDetalle)
  Q_PROPERTY(bool hayResumen READ hayResumen NOTIFY cambioResumen)
  Q_PROPERTY(QVariantMap resumen READ resumenTexto NOTIFY cambioResumen)
  Q_PROPERTY(bool hayLibreta READ hayLibreta NOTIFY cambioLibreta)
  Q_PROPERTY(QVariantList libreta READ libretaLista NOTIFY cambioLibreta)
  Q_PROPERTY(bool verLibreta READ verLibreta WRITE ponerVerLibreta NOTIFY cambioLibreta)
  Q_PROPERTY(bool hayAccesos READ hayAccesos NOTIFY cambioAccesos)
  Q_PROPERTY(QVariantList accesos READ accesosLista NOTIFY cambioAccesos)
  Q_PROPERTY(varko::app::DialogoContacto* dialogoContacto READ dialogoContacto CONSTANT)
  Q_PROPERTY(varko::app::EditarEquipoDialog* edicion READ edicion CONSTANT)
  Q_PROPERTY(QString plataforma READ plataformaTexto NOTIFY cambioBusqueda)
  Q_PROPERTY(QString nombreDePlataforma READ nombreDePlataforma NOTIFY cambioBusqueda)
  Q_PROPERTY(QVariantList plataformas READ plataformas CONSTANT)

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
  const std::optional<Libreta>& libretaActual() const { return libreta_; }

  // The selected device's fields for the detail panel; empty while the
  // selection names no loaded device.
  QVariantMap detalle() const;
  // The platform filter: a lower-case key, "" for every platform. A change
  // reloads the first page.
  QString plataformaTexto() const { return plataforma_.value_or(QString()); }
  QString nombreDePlataforma() const;
  static QVariantList plataformas();
  Q_INVOKABLE void ponerPlataforma(const QString& clave);
  // Going to the connection section: no search, view or platform filter and
  // no selection; the first page is loaded again when a filter was active.
  Q_INVOKABLE void irAConexion();

  // The display ID's digits to the clipboard, and a notice.
  Q_INVOKABLE void copiarId(qint64 displayId);
  // Opens the edit dialog for the device at `indice`; a save goes to the
  // service and, when it succeeds, into the list.
  Q_INVOKABLE void editar(int indice);
  EditarEquipoDialog* edicion() { return &edicion_; }
  // What time it is, for "hace" (tests give their own).
  void usarReloj(std::function<QDateTime()> reloj) { reloj_ = std::move(reloj); }
  // The thumbnail store (the app's own unless a test gives one).
  void usarMiniaturas(Miniaturas* m);

  // The summary, the recent accesses and then the address book, one after
  // the other; a failure keeps what was there.
  Q_INVOKABLE void cargarResumen();
  bool hayResumen() const { return resumen_.has_value(); }
  // The four indicators as texts ("—" for a number the service left out),
  // and "enLinea"/"total" of the heading (empty unless both are known).
  QVariantMap resumenTexto() const;
  const std::optional<ResumenFlota>& resumen() const { return resumen_; }

  // The organisation's recent sessions, once loaded. Each row is a map: id,
  // email (empty without one), viewer, host, lineaId (the host's grouped ID
  // line, empty when the name already tells it or there is no ID),
  // displayId (0 without one), guardar (the host may be saved in the address
  // book), modo, cuando and enCurso.
  bool hayAccesos() const { return accesos_.has_value(); }
  QVariantList accesosLista() const;

  // The address book. Only the newest load is applied; a failed one keeps
  // the address book as it was.
  Q_INVOKABLE void cargarLibreta();
  bool hayLibreta() const { return libreta_.has_value(); }
  QVariantList libretaLista() const;
  bool verLibreta() const { return verLibreta_; }
  void ponerVerLibreta(bool ver);
  DialogoContacto* dialogoContacto() { return &dialogoContacto_; }
  // Asks for an entry (0 and "" leave the ID and the name free) and saves it.
  Q_INVOKABLE void guardarEnLibreta(qint64 displayId = 0, const QString& nombre = QString());
  // Removes the device at `indice` when its ID is in the address book,
  // else saves it under its name.
  Q_INVOKABLE void alternarEnLibreta(int indice);
  Q_INVOKABLE void quitarDeLibreta(qint64 displayId, const QString& nombre);
  Q_INVOKABLE void abrirContacto(qint64 displayId, const QString& nombre);
  // Whether a session to that ID may offer saving it: the address book is
  // loaded, does not hold it, and no loaded device has it.
  Q_INVOKABLE bool sePuedeGuardar(qint64 displayId) const;
  Q_INVOKABLE bool estaEnLibreta(qint64 displayId) const {
    return libreta_ && libreta_->nombreDe(displayId).has_value();
  }
  // The last session's picture of that ID as an image source, "" for none.
  Q_INVOKABLE QString miniaturaDe(qint64 displayId) const;
  // The same field limit as the dialogs: at most `max` characters as a
  // person counts them.
  Q_INVOKABLE QString limitar(const QString& texto, int max) const;

  // Runs a request with the current token; on a 401 renews the token once,
  // shared by every request that meets a 401 meanwhile, and runs it again.
  template <class T>
  void conSesion(std::function<void(const SecretBytes&, AlTerminar<T>)> peticion, AlTerminar<T> hecho);

 signals:
  void cambioEquipos();
  void cambioBusqueda();
  void cambioSeleccion();
  void cambioDetalle();
  void cambioResumen();
  void cambioLibreta();
  void cambioAccesos();
  void aviso(const QString& texto);
  // A 401 without a kept password: back to the sign-in screen.
  void sesionTerminada();

 private:
  void renovar(std::function<void(std::optional<ApiError>)> luego);
  // `pedida`: the stamp taken when the page was asked for.
  void conFavoritosEnCurso(QList<Equipo>& equipos, int pedida) const;
  void reemplazar(const Equipo& e);
  void guardarContacto(DatosDeContacto datos, bool renombrarPestanas);
  void borrarMiniaturaSiNoEsEquipo(std::int64_t displayId);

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
  std::optional<ResumenFlota> resumen_;
  std::optional<QList<AccesoReciente>> accesos_;
  int generacionLibreta_ = 0;
  bool verLibreta_ = false;
  DialogoContacto dialogoContacto_;
  EditarEquipoDialog edicion_;
  std::function<QDateTime()> reloj_ = [] { return QDateTime::currentDateTime(); };
  Miniaturas* miniaturas_ = nullptr;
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
