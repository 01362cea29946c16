// The app's session layer against the real varko-session programs and the
// stand-in service: the viewer's side is a SessionClient (its process and its
// two sockets), the host's side the harness's sidecar on a private X server
// showing the test picture. The test program's own clipboard lives on a
// second X server.
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QProcess>

#include "fake_sidecar.hpp"
#include "plugin.hpp"
#include "varko/app/entrada.hpp"
#include "varko/app/entrada_qt.hpp"
#include "varko/app/envio_archivo.hpp"
#include "varko/app/portapapeles.hpp"
#include "varko/app/session_client.hpp"
#include "varko/app/varko_video.hpp"
// Last: it brings Xlib's macros.
#include "e2e_harness.hpp"
#undef KeyPress
#undef KeyRelease

namespace varko::e2e {
namespace {

using app::SessionClient;
using app::SessionEvent;
using app::SessionException;
using app::testing::hasta;
using Resultado = std::optional<std::optional<SessionException>>;

// What an xclip on `display` reads from the clipboard, "" when nothing.
std::string xclipLee(const std::string& display) {
  QProcess p;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
  // xclip answers within its own time-out; the loop keeps serving our
  // clipboard meanwhile.
  if (!hasta([&] { return p.state() == QProcess::NotRunning; }, 10000)) p.kill();
  p.waitForFinished(1000);
  return p.readAllStandardOutput().toStdString();
}

class AppE2e : public SidecarE2e {
 protected:
  void SetUp() override {
    SidecarE2e::SetUp();
    // The stand-in's info file is all the app is told; its pins and
    // authority reach the sidecar through it.
    ::setenv("VK_ICE_ADDRESSES", "127.0.0.1", 1);
    ::setenv("VK_TEST_SERVICE", (root_ / "servicio" / "servicio.json").c_str(), 1);
    ::setenv("VK_SESSION_SIDECAR", VARKO_SESSION_BIN, 1);
    fsys::create_directories(root_ / "app-home");
    ::setenv("HOME", (root_ / "app-home").c_str(), 1);
  }

  std::unique_ptr<SessionClient> cliente(const std::string& datos) {
    fsys::create_directories(root_ / datos);
    auto c = std::make_unique<SessionClient>(QString::fromStdString((root_ / datos).string()), QString());
    Resultado r;
    c->start([&](std::optional<SessionException> e) { r = e; });
    EXPECT_TRUE(hasta([&] { return r.has_value(); }, 30000));
    EXPECT_TRUE(r && !*r) << (r && *r ? (*r)->mensaje.toStdString() : std::string("sin respuesta"));
    return c;
  }
  static Resultado esperar(const std::function<void(app::Hecho)>& op) {
    Resultado r;
    op([&](std::optional<SessionException> e) { r = e; });
    EXPECT_TRUE(hasta([&] { return r.has_value(); }, 40000));
    return r;
  }
  static std::optional<app::ApiEvent> llamar(SessionClient& c, const char* ruta) {
    std::optional<app::ApiEvent> a;
    c.api(QStringLiteral("GET"), QString::fromUtf8(ruta), std::nullopt, [&](auto r) { a = *r; });
    EXPECT_TRUE(hasta([&] { return a.has_value(); }, 40000));
    return a;
  }
  static void disponer(SessionClient& c) {
    Resultado r = esperar([&](app::Hecho h) { c.dispose(std::move(h)); });
    EXPECT_TRUE(r && !*r);
  }
};

TEST_F(AppE2e, SignInCallsResumeAndTheSidecarsEnd) {
  auto c = cliente("datos-1");
  Resultado mal = esperar([&](app::Hecho h) {
    c->login(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("no-es-esta")), std::move(h));
  });
  ASSERT_TRUE(mal && *mal);
  EXPECT_TRUE((*mal)->mensaje.startsWith(QStringLiteral("no se pudo iniciar sesión: "))) << (*mal)->mensaje.toStdString();
  Resultado bien = esperar([&](app::Hecho h) {
    c->login(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("clave-ana")), std::move(h));
  });
  ASSERT_TRUE(bien && !*bien) << (*bien)->mensaje.toStdString();

  auto manifiesto = llamar(*c, "/v1/keys/manifest");
  ASSERT_TRUE(manifiesto);
  EXPECT_EQ(manifiesto->status, 200);
  EXPECT_TRUE(manifiesto->body && !manifiesto->body->isEmpty());
  auto malo = llamar(*c, "/v1/auth/x");
  ASSERT_TRUE(malo);
  EXPECT_EQ(malo->error, QStringLiteral("bad_path"));
  // Two calls at once, each with its own answer.
  std::optional<app::ApiEvent> a;
  std::optional<app::ApiEvent> b;
  c->api(QStringLiteral("GET"), QStringLiteral("/v1/keys/manifest"), std::nullopt, [&](auto r) { a = *r; });
  c->api(QStringLiteral("GET"), QStringLiteral("/v1/auth/x"), std::nullopt, [&](auto r) { b = *r; });
  ASSERT_TRUE(hasta([&] { return a && b; }, 40000));
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->error, QStringLiteral("bad_path"));
  disponer(*c);

  // A new client on the same data folder resumes the stored login, and
  // signs out.
  auto d = cliente("datos-1");
  Resultado reanudada = esperar([&](app::Hecho h) { d->reanudar(std::move(h)); });
  ASSERT_TRUE(reanudada && !*reanudada) << (*reanudada)->mensaje.toStdString();
  Resultado fuera = esperar([&](app::Hecho h) { d->cerrarSesion(std::move(h)); });
  ASSERT_TRUE(fuera && !*fuera) << (*fuera)->mensaje.toStdString();
  disponer(*d);

  auto nuevo = cliente("datos-2");
  Resultado sinLogin = esperar([&](app::Hecho h) { nuevo->reanudar(std::move(h)); });
  ASSERT_TRUE(sinLogin && *sinLogin);
  EXPECT_TRUE((*sinLogin)->noRecordada);
  EXPECT_EQ((*sinLogin)->mensaje.toStdString(), "hace falta iniciar sesión");

  // The sidecar killed during a call.
  ASSERT_TRUE(esperar([&](app::Hecho h) {
                nuevo->login(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("clave-ana")), std::move(h));
              }).value_or(SessionException{}) == std::nullopt);
  auto s = nuevo->abrirSesion(QStringLiteral("000000001"));
  ASSERT_TRUE(s);
  bool terminada = false;
  bool fin = false;
  QObject::connect(s->get(), &app::SesionRemota::terminado, [&] { terminada = true; });
  QObject::connect(nuevo.get(), &SessionClient::eventosTerminados, [&] { fin = true; });
  std::optional<app::ApiEvent> cortada;
  nuevo->api(QStringLiteral("GET"), QStringLiteral("/v1/keys/manifest"), std::nullopt, [&](auto r) { cortada = *r; });
  ::kill(static_cast<pid_t>(nuevo->pidDelSidecar()), SIGKILL);
  ASSERT_TRUE(hasta([&] { return cortada && terminada && fin; }));
  EXPECT_EQ(cortada->error, QStringLiteral("network"));
  EXPECT_TRUE((*s)->cerrada());
  disponer(*nuevo);
}

TEST_F(AppE2e, ASessionBetweenTwoSidecars) {
  // The host's screen shows the test picture, which echoes what it sees.
  const fsys::path eco = root_ / "eco.txt";
  Child muestra({VARKO_MUESTRA, "--eco", eco.string()}, {}, root_ / "muestra.log");
  start(host_, "anfitrion", false);
  const std::string display = sign_in(host_, "ana@example.test", "clave-ana");
  ASSERT_EQ(display.size(), 9u);
  App& host = *host_.app;

  auto c = cliente("visor");
  ASSERT_TRUE(esperar([&](app::Hecho h) {
                c->login(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("clave-ana")), std::move(h));
              }).value_or(SessionException{}) == std::nullopt);
  auto abierta = c->abrirSesion(QString::fromStdString(display));
  ASSERT_TRUE(abierta);
  app::SesionRemota& s = **abierta;
  std::vector<SessionEvent> eventos;
  QObject::connect(&s, &app::SesionRemota::evento, [&](const SessionEvent& e) { eventos.push_back(e); });

  // The video goes to a texture of the app's plugin.
  app::VarkoVideoPlugin plugin;
  app::VarkoVideo::usarCanal(&plugin);
  std::shared_ptr<app::VarkoVideo> video;
  app::VarkoVideo::crear([&](auto r) {
    ASSERT_TRUE(r);
    video = *r;
  });
  ASSERT_TRUE(hasta([&] { return video != nullptr; }));
  int fotogramas = 0;
  QObject::connect(&s, &app::SesionRemota::fotograma, [&](const app::VideoFrame& f) {
    ++fotogramas;
    video->alimentar(f.bytes, f.ptsUs, f.key);
  });

  std::optional<json::Value> pide;
  ASSERT_TRUE(hasta([&] { return (pide = inbound(host, "asking")) || false; }, 40000));
  host.send(R"({"cmd":"respond","session":")" + str(*pide, "session") + R"(","mode":"control"})");
  QString activa;
  ASSERT_TRUE(hasta([&] {
    for (const auto& e : eventos) {
      const auto* st = std::get_if<app::StateEvent>(&e);
      if (st != nullptr && st->state.startsWith(QStringLiteral("activa"))) activa = st->state;
    }
    return !activa.isEmpty();
  }, 40000));
  EXPECT_FALSE(app::monitoresDe(activa).empty()) << activa.toStdString();
  const int monitor = app::monitorPrimario(activa).value_or(0);

  ASSERT_TRUE(hasta([&] { return video->tamano().has_value() && video->decodificados() >= 3; }, 40000))
      << fotogramas << " records";
  EXPECT_EQ(*video->tamano(), QSizeF(1920, 1080)) << "the host's screen";
  std::optional<std::optional<QByteArray>> jpeg;
  video->miniatura([&](std::optional<QByteArray> b) { jpeg = b; });
  ASSERT_TRUE(hasta([&] { return jpeg.has_value(); }));
  ASSERT_TRUE(*jpeg);
  const QImage mini = QImage::fromData(**jpeg, "JPEG");
  EXPECT_FALSE(mini.isNull());
  EXPECT_LE(mini.width(), 480);

  // A key as Qt gives it (X keycode 38, the A key) reaches the picture.
  ASSERT_TRUE(s.enviarRaton(monitor, 32768, 32768));
  ASSERT_TRUE(s.enviarBoton(0, true));
  ASSERT_TRUE(s.enviarBoton(0, false));
  for (auto tipo : {QEvent::KeyPress, QEvent::KeyRelease}) {
    QKeyEvent k(tipo, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
    ASSERT_TRUE(s.enviarTecla(app::usoDeTecla(k), app::nombreDeTecla(k), tipo == QEvent::KeyPress, app::modsDeTecla(k)));
  }
  ASSERT_TRUE(hasta([&] {
    std::ifstream in(eco);
    std::stringstream t;
    t << in.rdbuf();
    return t.str().find("texto=a") != std::string::npos;
  }, 20000)) << "the test picture saw the key";

  // Clipboard, viewer to host: our clipboard (on our own X server) through
  // the session, then read on the host's display.
  app::PortapapelesSync portapapeles;
  QGuiApplication::clipboard()->setText(QStringLiteral("del visor ñ"), QClipboard::Clipboard);
  std::optional<app::ResultadoPortapapeles> enviado;
  portapapeles.enviar([&](const QString& t) { return s.enviarPortapapeles(t); },
                      [&](app::ResultadoPortapapeles r) { enviado = r; });
  ASSERT_EQ(enviado, app::ResultadoPortapapeles::enviado);
  ASSERT_TRUE(hasta([&] { return xclipLee(input::testing::shared_display()) == "del visor ñ"; }, 20000));
  // Host to viewer: a copy on the host's display arrives as a clipboard
  // event, which goes into our clipboard.
  {
    QProcess xclip;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(input::testing::shared_display()));
    xclip.setProcessEnvironment(env);
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-i"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    ASSERT_TRUE(xclip.waitForStarted());
    xclip.write("del anfitrión");
    xclip.closeWriteChannel();
    ASSERT_TRUE(hasta([&] { return xclip.state() == QProcess::NotRunning; }));
  }
  bool recibido = false;
  ASSERT_TRUE(hasta([&] {
    for (const auto& e : eventos) {
      const auto* cb = std::get_if<app::ClipboardEvent>(&e);
      if (cb != nullptr && cb->text == QStringLiteral("del anfitrión") && !recibido) {
        portapapeles.recibir(cb->text, [&](bool ok) { recibido = ok; });
      }
    }
    return recibido;
  }, 20000));
  EXPECT_EQ(xclipLee(qEnvironmentVariable("VARKO_APP_VISOR_DISPLAY").toStdString()), "del anfitrión");

  // A file, started, in progress and done, lands whole on the host.
  const fsys::path archivo = root_ / "envio.bin";
  std::string contenido;
  for (int i = 0; i < 3'000'000; ++i) contenido.push_back(static_cast<char>(i * 7 + i / 251));
  std::ofstream(archivo, std::ios::binary) << contenido;
  app::EnvioDeArchivo envio(QStringLiteral("envio-1"), QStringLiteral("envio.bin"));
  std::vector<app::EstadoArchivo> estados;
  eventos.clear();
  ASSERT_TRUE(s.enviarArchivo(envio.id(), QString::fromStdString(archivo.string())));
  ASSERT_TRUE(hasta([&] {
    for (const auto& e : eventos) {
      if (const auto* f = std::get_if<app::ArchivoEvent>(&e)) {
        if (estados.empty() || estados.back() != f->state) estados.push_back(f->state);
        envio = envio.aplicar(*f);
      }
    }
    eventos.clear();
    return envio.fase() != app::FaseEnvio::enviando;
  }, 40000));
  ASSERT_EQ(envio.fase(), app::FaseEnvio::hecho) << envio.error().value_or(QString()).toStdString();
  ASSERT_GE(estados.size(), 2u);
  EXPECT_EQ(estados.front(), app::EstadoArchivo::iniciado);
  EXPECT_EQ(estados.back(), app::EstadoArchivo::hecho);
  EXPECT_EQ(envio.fraccion(), 1.0);
  std::ifstream llegado(host_.dir / "recibidos" / "envio.bin", std::ios::binary);
  std::stringstream l;
  l << llegado.rdbuf();
  EXPECT_TRUE(l.str() == contenido) << "the landed file is identical";

  // A cancelled send: the cancel follows the send at once, long before 32 MB
  // are through.
  const fsys::path grande = root_ / "grande.bin";
  std::ofstream(grande, std::ios::binary) << std::string(32 * 1024 * 1024, 'g');
  app::EnvioDeArchivo otro(QStringLiteral("envio-2"), QStringLiteral("grande.bin"));
  ASSERT_TRUE(s.enviarArchivo(otro.id(), QString::fromStdString(grande.string())));
  ASSERT_TRUE(s.cancelarArchivo(otro.id()));
  otro = otro.alCancelar();
  ASSERT_TRUE(hasta([&] {
    for (const auto& e : eventos) {
      if (const auto* f = std::get_if<app::ArchivoEvent>(&e)) otro = otro.aplicar(*f);
    }
    eventos.clear();
    return otro.fase() != app::FaseEnvio::enviando;
  }, 40000));
  ASSERT_EQ(otro.fase(), app::FaseEnvio::fallido);
  EXPECT_EQ(otro.error()->toStdString(), "Envío cancelado");

  s.cerrar();
  for (auto r : {s.enviarBoton(0, true), s.enviarTecla(4, "a", true), s.enviarRueda(0, 1), s.enviarRaton(0, 0, 0),
                 s.enviarSas(), s.enviarPortapapeles("x"), s.seleccionarMonitor(0),
                 s.enviarContrasena(SecretBytes(std::string_view("x"))), s.enviarArchivo("e", "/x"), s.cancelarArchivo("e")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensaje.toStdString(), "la sesión ya está cerrada");
  }
  video->cerrar();
  disponer(*c);
  app::VarkoVideo::usarCanal(nullptr);
  muestra.signal(SIGTERM);
}

}  // namespace
}  // namespace varko::e2e
