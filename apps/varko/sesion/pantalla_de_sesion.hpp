// What one session screen knows: the remote session of its tab, from its
// opening to its end, turned into the texts and flags the screen shows and
// the phase its tab reports.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QElapsedTimer>
#include <QSizeF>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include "medidas.hpp"
#include "pestanas_de_sesion.hpp"
#include "varko/app/varko_video.hpp"
#include "varko/app/video_framer.hpp"
#include "varko/app/envio_archivo.hpp"
#include "varko/app/portapapeles.hpp"
#include "varko/app/session_client.hpp"
#include "varko/app/session_event.hpp"
#include "varko/app/this_computer.hpp"

class QKeyEvent;
class QWheelEvent;

namespace varko::app {
class PuenteDeSesion;
}

namespace varko::app::sesion {

// The status line of a session state text.
QString describirEstado(const QString& estado);
// The close-reason text of a `motivo=` value (none when the token is missing).
QString motivoDeCierre(const std::optional<QString>& valor);
// The display ID with a blank before every group of three digits from the end.
QString idEspaciado(const QString& digitos);

class PantallaDeSesion : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString estado READ estado NOTIFY cambio)
  Q_PROPERTY(QString fallo READ fallo NOTIFY cambio)
  Q_PROPERTY(QString motivo READ motivo NOTIFY cambio)
  Q_PROPERTY(QString aviso READ avisoVisible NOTIFY cambio)
  Q_PROPERTY(QString sinVideo READ sinVideo NOTIFY cambio)
  Q_PROPERTY(bool activa READ activa NOTIFY cambio)
  Q_PROPERTY(bool soloVer READ soloVer NOTIFY cambio)
  Q_PROPERTY(bool admiteSas READ admiteSas NOTIFY cambio)
  Q_PROPERTY(bool preguntaAbierta READ preguntaAbierta NOTIFY cambio)
  Q_PROPERTY(QString mensajeDeContrasena READ mensajeDeContrasena NOTIFY cambio)
  Q_PROPERTY(bool contrasenaImposible READ contrasenaImposible NOTIFY cambio)
  Q_PROPERTY(bool enVista READ enVista WRITE setEnVista NOTIFY cambio)
  Q_PROPERTY(bool enfocada READ enfocada WRITE setEnfocada NOTIFY cambio)
  Q_PROPERTY(varko::app::sesion::PestanaDeSesion* pestana READ pestana CONSTANT)
  Q_PROPERTY(QString idEspaciado READ idDeLaPestana CONSTANT)
  Q_PROPERTY(QList<int> monitores READ monitoresQml NOTIFY cambio)
  Q_PROPERTY(int monitor READ monitor NOTIFY cambio)
  Q_PROPERTY(bool hayEnvio READ hayEnvio NOTIFY cambio)
  Q_PROPERTY(int envioFase READ envioFase NOTIFY cambio)
  Q_PROPERTY(QString envioNombre READ envioNombre NOTIFY cambio)
  Q_PROPERTY(QString envioDetalle READ envioDetalle NOTIFY cambio)
  Q_PROPERTY(double envioFraccion READ envioFraccion NOTIFY cambio)
  Q_PROPERTY(bool envioCancelando READ envioCancelando NOTIFY cambio)
  Q_PROPERTY(bool enviando READ enviando NOTIFY cambio)
  Q_PROPERTY(qint64 textura READ textura NOTIFY cambio)
  Q_PROPERTY(QSizeF tamanoImagen READ tamanoImagen NOTIFY cambio)
  Q_PROPERTY(int recibidosPorSegundo READ recibidosPorSegundo NOTIFY cambio)
  Q_PROPERTY(int decodificadosPorSegundo READ decodificadosPorSegundo NOTIFY cambio)
  Q_PROPERTY(int rttMs READ rttMs NOTIFY cambio)
  Q_PROPERTY(QString ruta READ ruta NOTIFY cambio)
  Q_PROPERTY(int anchoHost READ anchoHost NOTIFY cambio)
  Q_PROPERTY(int altoHost READ altoHost NOTIFY cambio)

 public:
  using Canal = std::shared_ptr<CanalDeSesion>;
  using Abierto = Result<Canal, QString>;
  // Opens the session to a target and answers once (later or at once).
  using Abridor = std::function<void(const QString& destino, std::function<void(Abierto)>)>;
  // What the file picker answers: a file, nothing (cancelled), or the code of
  // a platform error.
  struct Eleccion {
    std::optional<QString> nombre;
    std::optional<QString> ruta;
    std::optional<QString> error;
  };
  using Selector = std::function<void(std::function<void(Eleccion)>)>;
  // Runs a step after a delay in milliseconds; a QTimer by default.
  using Demora = std::function<void(int ms, std::function<void()>)>;

  PantallaDeSesion(Pestanas* pestanas, PestanaDeSesion* pestana, QObject* parent = nullptr);
  ~PantallaDeSesion() override;

  // Through the session bridge: fails at once without one, or without a
  // started client.
  static Abridor sobreElPuente(PuenteDeSesion* puente);

  // Starts opening; `sinVideo` is the reason there is no picture, if any.
  void iniciar(const Abridor& abridor, std::optional<QString> sinVideo = std::nullopt);
  // Makes the video texture first (through the app's video plugin), then opens.
  void iniciarConVideo(const Abridor& abridor);

  const QString& estado() const { return estado_; }
  QString fallo() const { return fallo_.value_or(QString()); }
  QString motivo() const { return motivo_.value_or(QString()); }
  QString avisoVisible() const;
  QString sinVideo() const { return sinVideo_.value_or(QString()); }
  bool activa() const { return activa_; }
  bool soloVer() const { return soloVer_; }
  bool admiteSas() const { return sas_; }
  bool cerrada() const { return cerrada_; }
  bool tieneEstado() const { return tieneEstado_; }
  bool preguntaAbierta() const { return preguntaAbierta_; }
  QString mensajeDeContrasena() const;
  bool contrasenaImposible() const { return peticion_ && peticion_->imposible(); }
  bool enVista() const { return enVista_; }
  void setEnVista(bool v);
  bool enfocada() const { return enfocada_; }
  void setEnfocada(bool v);
  PestanaDeSesion* pestana() const { return pestana_; }
  QString idDeLaPestana() const { return pestana_ ? idEspaciado(pestana_->destino()) : QString(); }
  CanalDeSesion* canal() const { return canal_.get(); }

  void alEvento(const SessionEvent& e);
  void alCerrarseElPuente();

  // Input. Each handler first checks that the screen receives input: its tab
  // in view, the application in the foreground, the screen not closed.
  bool recibeInput() const { return enVista_ && primerPlano_ && !cerrada_; }
  // A key event that reached the video area; true when handled.
  bool alTeclear(const QKeyEvent& e);
  // A pointer position over the picture (local coordinates and its size)
  // with the buttons held (bit k = button k).
  void alRaton(double x, double y, double ancho, double alto, int botones);
  void alCancelarRaton();
  void alRueda(const QWheelEvent& e);
  // Sends key-ups for every key held and releases every button held.
  Q_INVOKABLE void soltarTodo();
  Q_INVOKABLE void pegarEnElEquipo();
  Q_INVOKABLE void enviarSas();
  Q_INVOKABLE void elegirMonitor(int monitor);
  void setEnPrimerPlano(bool v);
  void setPortapapeles(PortapapelesSync p) { portapapeles_ = std::move(p); }
  void setDemora(Demora d) { demora_ = std::move(d); }
  const QString& avisoPasajero() const { return pasajero_; }
  QList<int> monitoresQml() const { return QList<int>(monitores_.begin(), monitores_.end()); }
  int monitor() const { return monitor_; }
  const QSet<int>& pulsadas() const { return pulsadas_; }

  // File sending, one at a time, followed by the card.
  void setSelector(Selector s) { selector_ = std::move(s); }
  Q_INVOKABLE void elegirArchivo();
  Q_INVOKABLE void cancelarEnvio();
  Q_INVOKABLE void cerrarEnvio();
  const std::optional<EnvioDeArchivo>& envio() const { return envio_; }
  bool hayEnvio() const { return envio_.has_value(); }
  int envioFase() const { return envio_ ? static_cast<int>(envio_->fase()) : -1; }
  QString envioNombre() const { return envio_ ? envio_->name() : QString(); }
  QString envioDetalle() const;
  // -1 while the bar has no value.
  double envioFraccion() const;
  bool envioCancelando() const { return envio_ && envio_->cancelando(); }
  bool enviando() const { return envio_ && envio_->fase() == FaseEnvio::enviando; }

  // Video and its measures.
  void alFotograma(const VideoFrame& f);
  // The one-second tick (run by the screen's timer once the session opened).
  void medir();
  qint64 textura() const { return video_ ? video_->textura() : 0; }
  QSizeF tamanoImagen() const { return video_ && video_->tamano() ? *video_->tamano() : QSizeF(); }
  int recibidosPorSegundo() const { return static_cast<int>(medidas_.ultimo().recibidos); }
  int decodificadosPorSegundo() const { return static_cast<int>(medidas_.ultimo().decodificados); }
  int rttMs() const { return stats_ ? static_cast<int>(stats_->rttMs()) : 0; }
  QString ruta() const { return stats_ && stats_->path ? *stats_->path : QString(); }
  int anchoHost() const { return stats_ ? static_cast<int>(stats_->width.value_or(0)) : 0; }
  int altoHost() const { return stats_ ? static_cast<int>(stats_->height.value_or(0)) : 0; }
  // Where the diagnostics lines go (the VK_VIDEO_DIAG variable by default);
  // empty for none.
  void setDiagnostico(QString ruta) { diagnostico_ = std::move(ruta); }
  // Stores a thumbnail (the app's store by default).
  void setGuardarMiniatura(std::function<void(std::int64_t, QByteArray)> g) { guardarMiniatura_ = std::move(g); }

  // The prompt's answer: the typed password, or nothing (closes the tab).
  Q_INVOKABLE void responderContrasena(const QString& password);
  Q_INVOKABLE void cancelarContrasena();
  // "Cerrar pestaña", "Cerrar sesión": asks the frame to close the tab.
  Q_INVOKABLE void terminar();
  // "Reintentar", "Reconectar": a new tab for the same device.
  Q_INVOKABLE void reconectar();
  // Ends the session, once; later reports change nothing.
  void cerrar();

 signals:
  void cambio();
  void pideCierre(varko::app::sesion::PestanaDeSesion* pestana);
  // A short message for the window's snack bar.
  void dicho(const QString& texto);

 private:
  void aplicarEstado(const QString& t);
  void pedirContrasena(const PeticionDeContrasena& r);
  void informar();
  void poner(const std::function<void()>& cambio);
  // Sends through the channel while active (and with control, unless
  // `tambienSoloVer`); true when it went out.
  bool enviar(const std::function<Enviado(CanalDeSesion&)>& orden, bool tambienSoloVer = false);
  void enviarTecla(int usage, const QString& nombre, bool down, int mods);
  void botonesA(int botones);
  void pegar();
  void anotar(const QString& texto);
  void decir(const QString& texto);
  bool puedePegar() const { return canal_ && activa_ && !soloVer_ && recibeInput(); }
  std::function<Enviado(const QString&)> envioDePortapapeles();
  // A running send fails with the code "session".
  void fallarEnvio();

  QPointer<Pestanas> pestanas_;
  QPointer<PestanaDeSesion> pestana_;
  Canal canal_;
  QString estado_ = QStringLiteral("Preparando…");
  std::optional<QString> fallo_;
  std::optional<QString> aviso_;
  std::optional<QString> sinVideo_;
  std::optional<QString> motivo_;
  bool activa_ = false;
  bool soloVer_ = false;
  bool sas_ = false;
  bool pideContrasena_ = false;
  bool tieneEstado_ = false;
  bool preguntaAbierta_ = false;
  std::optional<PeticionDeContrasena> peticion_;
  std::optional<PeticionDeContrasena> pendiente_;
  bool cerrada_ = false;
  bool enVista_ = true;
  bool enfocada_ = false;
  bool primerPlano_ = true;
  std::optional<QString> sistema_;
  std::vector<int> monitores_;
  int monitor_ = 1;
  QSet<int> pulsadas_;
  int botones_ = 0;
  std::optional<std::vector<std::function<void()>>> colaDePegado_;
  PortapapelesSync portapapeles_;
  Demora demora_;
  QString pasajero_;
  QTimer relojPasajero_;
  std::optional<EnvioDeArchivo> envio_;
  int envios_ = 0;
  bool eligiendo_ = false;
  Selector selector_;
  QTimer relojTarjeta_;
  std::shared_ptr<VarkoVideo> video_;
  Medidas medidas_;
  QElapsedTimer cronometro_;
  QTimer relojMedida_;
  std::optional<StatsEvent> stats_;
  QString diagnostico_;
  std::function<void(std::int64_t, QByteArray)> guardarMiniatura_;
  std::shared_ptr<bool> vivo_ = std::make_shared<bool>(true);
};

}  // namespace varko::app::sesion
