// The sidecar client against sockets served by the test and a stand-in
// program: its lines, the waits, the routing, the bounds and the process's
// end.
#include "varko/app/session_client.hpp"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "canal_falso.hpp"
#include "fake_sidecar.hpp"
#include "varko/app/varko_video.hpp"

namespace varko::app {
namespace {

using testing::FakeSidecar;
using testing::hasta;
using Resultado = std::optional<std::optional<SessionException>>;

AjustesDelServicio servicio() {
  return {QStringLiteral("https://api.test"), QStringLiteral("wss://sig.test/v1/ws"), QStringLiteral("k1:abc"), {}, {}, {}};
}

bool vivo(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

QByteArray registro(const std::string& sesion, std::uint32_t largo, const QByteArray& carga) {
  QByteArray r;
  for (int i = 0; i < 4; ++i) r += static_cast<char>(largo >> (8 * i));
  r += '\1';
  r += QByteArray(8, '\0');
  r += static_cast<char>(sesion.size());
  r += QByteArray::fromStdString(sesion);
  r += carga;
  return r;
}

class ClienteConFake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    fake_ = std::make_unique<FakeSidecar>(dir_.path());
    arrancar(testing::programa(dir_, "sidecar", "exec sleep 300"));
  }
  void TearDown() override {
    if (cliente_ && !dispuesto_) disponer();
  }

  void arrancar(const QString& programa, std::function<int(int)> cerrar = {}) {
    SessionClient::Opciones o;
    o.servicio = servicio();
    o.programa = programa;
    o.carpetaDeSockets = dir_.path();
    o.cerrarSocket = std::move(cerrar);
    cliente_ = std::make_unique<SessionClient>(QStringLiteral("/datos"), QStringLiteral("r1:raiz"), o);
    std::optional<std::optional<SessionException>> r;
    cliente_->start([&](std::optional<SessionException> e) { r = e; });
    ASSERT_TRUE(hasta([&] { return r.has_value(); }));
    ASSERT_FALSE(*r) << r->value().mensaje.toStdString();
    ASSERT_TRUE(hasta([&] { return fake_->aceptado(); }));
  }
  std::optional<SessionException> disponer() {
    std::optional<std::optional<SessionException>> r;
    cliente_->dispose([&](std::optional<SessionException> e) { r = e; });
    EXPECT_TRUE(hasta([&] { return r.has_value(); }));
    dispuesto_ = true;
    return r ? *r : std::nullopt;
  }

  QTemporaryDir dir_;
  std::unique_ptr<FakeSidecar> fake_;
  std::unique_ptr<SessionClient> cliente_;
  bool dispuesto_ = false;
};

TEST_F(ClienteConFake, ArgumentsInOrder) {
  const QStringList esperado{"--data", "/datos", "--api", "https://api.test", "--signal", "wss://sig.test/v1/ws",
                             "--root", "r1:raiz", "--sig", "k1:abc", "--socket", dir_.filePath("control.sock"),
                             "--video-socket", dir_.filePath("video.sock")};
  EXPECT_EQ(cliente_->argumentos(), esperado);
  qputenv("VK_SESSION_SIDECAR", "/otro/varko-session");
  EXPECT_EQ(SessionClient::rutaSidecar().toStdString(), "/otro/varko-session");
  qputenv("VK_SESSION_SIDECAR", "");
  EXPECT_EQ(SessionClient::rutaSidecar().toStdString(), "varko-session") << "nothing beside the test program";
  qunsetenv("VK_SESSION_SIDECAR");
  // Two clients of one process share one socket folder.
  SessionClient a(QStringLiteral("/d"), QStringLiteral("r"), SessionClient::Opciones{servicio(), {}, {}, {}});
  SessionClient b(QStringLiteral("/d"), QStringLiteral("r"), SessionClient::Opciones{servicio(), {}, {}, {}});
  EXPECT_EQ(a.rutaControl(), b.rutaControl());
  EXPECT_TRUE(a.rutaControl().contains(QStringLiteral("/varko-session-")));
  EXPECT_TRUE(a.rutaVideo().endsWith(QStringLiteral("/video.sock")));
}

TEST_F(ClienteConFake, LoginWaitsForOnlineAndIgnoresSessionErrors) {
  std::optional<std::optional<SessionException>> r;
  cliente_->login(QStringLiteral("yo@ejemplo.es"), SecretBytes(std::string_view("clavé\"1")),
                  [&](std::optional<SessionException> e) { r = e; });
  ASSERT_TRUE(hasta([&] { return fake_->contiene("\n"); }));
  EXPECT_EQ(fake_->recibido(), "{\"cmd\":\"login\",\"email\":\"yo@ejemplo.es\",\"password\":\"clavé\\\"1\"}\n");
  fake_->escribir(R"({"event":"error","session":"s9","message":"otra"})" "\n" R"({"event":"state","session":"s9","state":"online"})" "\n");
  fake_->escribir(R"({"event":"state","state":"online"})" "\n");
  ASSERT_TRUE(hasta([&] { return r.has_value(); }));
  EXPECT_FALSE(*r);

  r.reset();
  cliente_->login(QStringLiteral("a"), SecretBytes(std::string_view("b")), [&](std::optional<SessionException> e) { r = e; });
  fake_->escribir(R"({"event":"error","code":"bad","message":"contraseña incorrecta"})" "\n");
  ASSERT_TRUE(hasta([&] { return r.has_value(); }));
  ASSERT_TRUE(*r);
  EXPECT_EQ(r->value().toString().toStdString(), "SessionException: no se pudo iniciar sesión: contraseña incorrecta");
}

TEST_F(ClienteConFake, ResumeAndLogout) {
  struct Caso {
    const char* respuesta;
    const char* error;
  };
  const Caso casos[]{
      {R"({"event":"state","state":"online"})", nullptr},
      {R"({"event":"error","code":"login_required","message":"x"})", "hace falta iniciar sesión"},
      {R"({"event":"error","code":"TARGET_OFFLINE","message":"x"})", "no se pudo reanudar la sesión: Ese equipo no está en línea."},
      {"[]", "evento del sidecar con campos inesperados"},
  };
  for (const auto& c : casos) {
    std::optional<std::optional<SessionException>> r;
    cliente_->reanudar([&](std::optional<SessionException> e) { r = e; });
    fake_->escribir(std::string(c.respuesta) + "\n");
    ASSERT_TRUE(hasta([&] { return r.has_value(); })) << c.respuesta;
    if (c.error == nullptr) {
      EXPECT_FALSE(*r);
    } else {
      ASSERT_TRUE(*r);
      EXPECT_EQ(r->value().mensaje.toStdString(), c.error);
    }
  }
  std::optional<std::optional<SessionException>> r;
  cliente_->cerrarSesion([&](std::optional<SessionException> e) { r = e; });
  fake_->escribir(R"({"event":"state","state":"logged_out"})" "\n");
  ASSERT_TRUE(hasta([&] { return r.has_value(); }));
  EXPECT_FALSE(*r);
  EXPECT_TRUE(hasta([&] { return fake_->contiene("{\"cmd\":\"resume\"}\n") && fake_->contiene("{\"cmd\":\"logout\"}\n"); }));
}

TEST_F(ClienteConFake, ApiAnswersByIdAndBadLinesBecomeErrors) {
  std::vector<ApiEvent> a1;
  std::vector<ApiEvent> a2;
  cliente_->api(QStringLiteral("GET"), QStringLiteral("/v1/a?x=1"), std::nullopt, [&](auto r) { a1.push_back(*r); });
  cliente_->api(QStringLiteral("POST"), QStringLiteral("/v1/b"), QStringLiteral("{}"), [&](auto r) { a2.push_back(*r); });
  ASSERT_TRUE(hasta([&] {
    return fake_->recibido() ==
           "{\"cmd\":\"api\",\"id\":1,\"method\":\"GET\",\"path\":\"/v1/a?x=1\"}\n"
           "{\"cmd\":\"api\",\"id\":2,\"method\":\"POST\",\"path\":\"/v1/b\",\"body\":\"{}\"}\n";
  })) << fake_->recibido();
  QSignalSpy eventos(cliente_.get(), &SessionClient::evento);
  std::vector<std::string> errores;
  QObject::connect(cliente_.get(), &SessionClient::errorDeEventos,
                   [&](const SessionException& e) { errores.push_back(e.mensaje.toStdString()); });
  fake_->escribir(R"({"event":"api","id":9,"status":200})" "\n" R"({"event":"api","id":2,"status":201,"body":"dos"})" "\n"
                  "{}\n[]\nnope\n\xff\n" R"({"event":"api","id":1,"status":200,"body":"uno"})" "\r\n"
                  R"({"event":"frames","n":3})" "\n");
  ASSERT_TRUE(hasta([&] { return a1.size() == 1 && eventos.count() == 1; }));
  ASSERT_EQ(a2.size(), 1u);
  EXPECT_EQ(a1[0].body->toStdString(), "uno");
  EXPECT_EQ(a2[0].body->toStdString(), "dos");
  EXPECT_EQ(a2[0].status, 201);
  ASSERT_EQ(errores.size(), 3u);
  EXPECT_EQ(errores[0], "evento del sidecar con campos inesperados");
  EXPECT_TRUE(errores[1].starts_with("evento ilegible del sidecar: ")) << errores[1];
  EXPECT_EQ(errores[2], "evento ilegible del sidecar: texto que no es UTF-8");
  EXPECT_EQ(eventos.count(), 1) << "api answers and ignored lines are not published";
}

TEST_F(ClienteConFake, ControlLineOverTheBoundIsRefusedAndReadingGoesOn) {
  std::vector<std::string> errores;
  QObject::connect(cliente_.get(), &SessionClient::errorDeEventos,
                   [&](const SessionException& e) { errores.push_back(e.mensaje.toStdString()); });
  QSignalSpy eventos(cliente_.get(), &SessionClient::evento);
  fake_->escribir(std::string(SeparadorDeLineas::kMaxLinea + 1, 'x') + "\n" R"({"event":"frames","n":1})" "\n");
  ASSERT_TRUE(hasta([&] { return eventos.count() == 1; }));
  EXPECT_EQ(errores, std::vector<std::string>{"el sidecar escribió una línea de más de 8 MiB"});
}

TEST_F(ClienteConFake, SessionsGetTheirEventsAndRecords) {
  auto s1 = cliente_->abrirSesion(QStringLiteral("123456789"));
  ASSERT_TRUE(s1);
  auto s2 = cliente_->abrirSesion(QStringLiteral("987654321"));
  ASSERT_TRUE(s2);
  EXPECT_EQ((*s1)->id().toStdString(), "s1");
  EXPECT_EQ((*s2)->id().toStdString(), "s2");
  ASSERT_TRUE(hasta([&] { return fake_->contiene(R"({"cmd":"connect","session":"s2","target":"987654321"})"); }));
  QSignalSpy ev1(s1->get(), &SesionRemota::evento);
  QSignalSpy ev2(s2->get(), &SesionRemota::evento);
  std::vector<VideoFrame> v1;
  std::vector<VideoFrame> v2;
  QObject::connect(s1->get(), &SesionRemota::fotograma, [&](const VideoFrame& f) { v1.push_back(f); });
  QObject::connect(s2->get(), &SesionRemota::fotograma, [&](const VideoFrame& f) { v2.push_back(f); });
  QSignalSpy todos(cliente_.get(), &SessionClient::evento);
  fake_->escribir(R"({"event":"state","session":"s1","state":"activa mons=1"})" "\n" R"({"event":"stats","session":"s2","rtt_us":1,"fps":1})" "\n");
  fake_->video(registro("s1", 3, "abc") + registro("s2", 2, "de") + registro("s7", 1, "f"));
  ASSERT_TRUE(hasta([&] { return todos.count() == 2 && v1.size() == 1 && v2.size() == 1; }));
  EXPECT_EQ(ev1.count(), 1);
  EXPECT_EQ(ev2.count(), 1);
  EXPECT_EQ(v1[0].bytes.largo, 3);

  ASSERT_TRUE((*s1)->enviarTecla(4, QStringLiteral("a"), true));
  ASSERT_TRUE((*s1)->enviarSas());
  (*s1)->cerrar();
  (*s1)->cerrar();
  auto r = (*s1)->enviarBoton(0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje.toStdString(), "la sesión ya está cerrada");
  ASSERT_TRUE(hasta([&] { return fake_->contiene(R"({"cmd":"close","session":"s1"})"); }));
  EXPECT_TRUE(fake_->contiene(R"({"cmd":"input","msg":{"key":{"code":4,"key":"a","down":true,"mods":0}},"session":"s1"})" "\n"
                              R"({"cmd":"input","msg":{"sas":{}},"session":"s1"})" "\n"
                              R"({"cmd":"close","session":"s1"})" "\n"));
  const std::string todo = fake_->recibido();
  EXPECT_EQ(todo.find("close"), todo.rfind("close")) << "one close line";
  // After its close, a session gets nothing more.
  fake_->escribir(R"({"event":"state","session":"s1","state":"cerrada"})" "\n");
  fake_->video(registro("s1", 1, "x") + registro("s2", 1, "y"));
  ASSERT_TRUE(hasta([&] { return todos.count() == 3 && v2.size() == 2; }));
  EXPECT_EQ(ev1.count(), 1);
  EXPECT_EQ(v1.size(), 1u);
  EXPECT_EQ(cliente_->sesionesAbiertas(), 1u);
}

TEST_F(ClienteConFake, ASlowDecoderDoesNotHoldUpAnotherSession) {
  testing::CanalFalso canal;
  canal.lentas.insert(1);
  VarkoVideo::usarCanal(&canal);
  std::vector<std::shared_ptr<VarkoVideo>> videos;
  for (qint64 id : {1, 2}) {
    canal.respuestaCrear = QVariant(id);
    VarkoVideo::crear([&](auto r) { videos.push_back(*r); });
  }
  ASSERT_EQ(videos.size(), 2u);
  std::vector<std::shared_ptr<SesionRemota>> sesiones;
  for (int i = 0; i < 2; ++i) {
    sesiones.push_back(*cliente_->abrirSesion(QStringLiteral("1")));
    QObject::connect(sesiones.back().get(), &SesionRemota::fotograma,
                     [v = videos[i]](const VideoFrame& f) { v->alimentar(f.bytes, f.ptsUs, f.key); });
  }
  QByteArray flujo;
  for (int i = 0; i < 200; ++i) flujo += registro(i % 2 == 0 ? "s1" : "s2", 1000, QByteArray(1000, 'v'));
  fake_->video(flujo);
  ASSERT_TRUE(hasta([&] { return videos[1]->decodificados() == 100; }));
  EXPECT_LE(videos[0]->enVuelo(), VarkoVideo::kEnVueloMax);
  EXPECT_EQ(canal.retenidas.size(), static_cast<std::size_t>(VarkoVideo::kEnVueloMax));
  EXPECT_EQ(videos[0]->descartados(), 100u - VarkoVideo::kEnVueloMax);
  for (auto& v : videos) v->cerrar();
  VarkoVideo::usarCanal(nullptr);
}

TEST_F(ClienteConFake, RecordOverTheBoundClosesTheVideoSocket) {
  std::vector<std::string> errores;
  QObject::connect(cliente_.get(), &SessionClient::errorDeEventos,
                   [&](const SessionException& e) { errores.push_back(e.mensaje.toStdString()); });
  fake_->video(registro("s1", VideoFramer::kMaxRegistro + 1, "x"));
  ASSERT_TRUE(hasta([&] { return !errores.empty() && fake_->videoCerrado(); }));
  EXPECT_EQ(errores[0], "registro de vídeo de más de 32 MiB: se cierra el socket de vídeo");
}

TEST_F(ClienteConFake, SidecarGoneAnswersCallsAndClosesEverything) {
  auto s = cliente_->abrirSesion(QStringLiteral("1"));
  ASSERT_TRUE(s);
  QSignalSpy terminada(s->get(), &SesionRemota::terminado);
  QSignalSpy fin(cliente_.get(), &SessionClient::eventosTerminados);
  std::optional<ApiEvent> a;
  cliente_->api(QStringLiteral("GET"), QStringLiteral("/v1/x"), std::nullopt, [&](auto r) { a = *r; });
  std::optional<std::optional<SessionException>> login;
  cliente_->login(QStringLiteral("a"), SecretBytes(std::string_view("b")), [&](std::optional<SessionException> e) { login = e; });
  fake_->cerrarControl();
  ASSERT_TRUE(hasta([&] { return a && login && fin.count() == 1 && terminada.count() == 1; }));
  EXPECT_EQ(a->error, QStringLiteral("network"));
  EXPECT_EQ(a->id, 0);
  EXPECT_EQ(login->value().mensaje.toStdString(), "no se pudo iniciar sesión: el sidecar se cerró");
  EXPECT_TRUE((*s)->cerrada());
  (*s)->cerrar();
  EXPECT_EQ((*s)->enviarRueda(0, 1).error().mensaje.toStdString(), "la sesión ya está cerrada");
  EXPECT_EQ(cliente_->pedirControl().error().mensaje.toStdString(), "el sidecar no está arrancado (llama a start)");
  EXPECT_EQ(cliente_->sesionesAbiertas(), 0u);
}

TEST_F(ClienteConFake, BehindOnlyPointerMovesGiveWay) {
  auto s = cliente_->abrirSesion(QStringLiteral("1"));
  ASSERT_TRUE(s);
  // The fake reads nothing until the end: the socket's buffer fills, then
  // the client's queue.
  int botones = 0;
  int x = 0;
  while (cliente_->salidaPendiente() <= SessionClient::kSalidaMax) {
    ASSERT_TRUE((*s)->enviarRaton(0, ++x % 65536, 1));
    if (x % 100 == 0) {
      ASSERT_TRUE((*s)->enviarBoton(0, true));
      ASSERT_TRUE((*s)->enviarBoton(0, false));
      botones += 2;
    }
  }
  const std::size_t lleno = cliente_->salidaPendiente();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE((*s)->enviarRaton(0, i, 2));
  ASSERT_TRUE((*s)->enviarTecla(4, QStringLiteral("a"), true));
  ASSERT_TRUE((*s)->enviarTecla(4, QStringLiteral("a"), false));
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE((*s)->enviarRaton(0, i, 3));
  EXPECT_LT(cliente_->salidaPendiente(), lleno + 1024) << "the queue stays near its cap";
  EXPECT_GE(cliente_->movimientosFundidos(), 19998u);
  ASSERT_TRUE(hasta([&] { return fake_->contiene(R"("x":9999,"y":3)"); }));
  ASSERT_TRUE(hasta([&] { return cliente_->salidaPendiente() == 0; }));
  const std::string todo = fake_->recibido();
  int pulsados = 0;
  for (std::size_t p = 0; (p = todo.find("\"button\"", p)) != std::string::npos; ++p) ++pulsados;
  EXPECT_EQ(pulsados, botones) << "every button line is written";
  const auto abajo = todo.find(R"("key":"a","down":true)");
  const auto arriba = todo.find(R"("key":"a","down":false)");
  ASSERT_NE(abajo, std::string::npos);
  ASSERT_NE(arriba, std::string::npos);
  EXPECT_LT(abajo, arriba);
  EXPECT_LT(todo.find(R"("x":9999,"y":2)"), abajo) << "a move is never taken past a key";
  EXPECT_GT(todo.find(R"("x":9999,"y":3)"), arriba);
}

TEST_F(ClienteConFake, DisposeStopsTheProcessEvenWhenClosingFails) {
  dispuesto_ = true;
  cliente_->dispose([](std::optional<SessionException>) {});
  fake_ = std::make_unique<FakeSidecar>(dir_.path());  // the old sockets' names are gone with them
  ASSERT_TRUE(hasta([&] { return !vivo(cliente_->pidDelSidecar()); }));
  cliente_.reset();
  QFile::remove(dir_.filePath("control.sock"));
  QFile::remove(dir_.filePath("video.sock"));
  fake_ = std::make_unique<FakeSidecar>(dir_.path());
  dispuesto_ = false;
  arrancar(testing::programa(dir_, "sidecar2", "exec sleep 300"), [](int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
  });
  const qint64 pid = cliente_->pidDelSidecar();
  ASSERT_TRUE(vivo(pid));
  QSignalSpy fin(cliente_.get(), &SessionClient::eventosTerminados);
  auto e = disponer();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->mensaje.startsWith(QStringLiteral("no se pudo cerrar el socket del sidecar: ")));
  EXPECT_FALSE(vivo(pid)) << "stopped and reaped";
  EXPECT_EQ(fin.count(), 1);
  EXPECT_EQ(cliente_->quitarAcceso().error().mensaje.toStdString(), "el sidecar no está arrancado (llama a start)");
}

TEST(ClienteSinSidecar, ASidecarThatIgnoresTermIsKilledAfterTwoSeconds) {
  QTemporaryDir dir;
  FakeSidecar fake(dir.path());
  SessionClient::Opciones o{servicio(), testing::programa(dir, "terco", "trap '' TERM\nexec sleep 300"), dir.path(), {}};
  SessionClient c(QStringLiteral("/d"), QStringLiteral("r"), o);
  std::optional<std::optional<SessionException>> r;
  c.start([&](std::optional<SessionException> e) { r = e; });
  ASSERT_TRUE(hasta([&] { return r.has_value(); }));
  const qint64 pid = c.pidDelSidecar();
  // The shell has replaced itself by then once /proc shows sleep.
  ASSERT_TRUE(hasta([&] {
    QFile f(QStringLiteral("/proc/%1/comm").arg(pid));
    return f.open(QIODevice::ReadOnly) && f.readAll().startsWith("sleep");
  }));
  QElapsedTimer t;
  t.start();
  std::optional<std::optional<SessionException>> d;
  c.dispose([&](std::optional<SessionException> e) { d = e; });
  ASSERT_TRUE(hasta([&] { return d.has_value(); }));
  EXPECT_GE(t.elapsed(), 1900);
  EXPECT_LT(t.elapsed(), 6000);
  EXPECT_FALSE(vivo(pid));
}

TEST(ClienteSinSidecar, StartTwiceStartsOneProcess) {
  QTemporaryDir dir;
  FakeSidecar fake(dir.path());
  const QString cuenta = dir.filePath("arranques");
  const QByteArray cuerpo = ("echo x >> '" + cuenta + "'\nexec sleep 300").toUtf8();
  SessionClient c(QStringLiteral("/d"), QStringLiteral("r"),
                  SessionClient::Opciones{servicio(), testing::programa(dir, "sidecar", cuerpo.constData()), dir.path(), {}});
  int hechos = 0;
  c.start([&](std::optional<SessionException> e) { hechos += e ? 100 : 1; });
  c.start([&](std::optional<SessionException> e) { hechos += e ? 100 : 1; });
  ASSERT_TRUE(hasta([&] { return hechos == 2; }));
  c.start([&](std::optional<SessionException> e) { hechos += e ? 100 : 1; });
  // The shell creates the file before its echo writes the line.
  ASSERT_TRUE(hasta([&] { return hechos == 3 && QFileInfo(cuenta).size() >= 2; }));
  QFile f(cuenta);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "x\n") << "one process";
  bool fin = false;
  c.dispose([&](auto) { fin = true; });
  ASSERT_TRUE(hasta([&] { return fin; }));
}

TEST(ClienteSinSidecar, CommandsBeforeStartFail) {
  SessionClient c(QStringLiteral("/d"), QStringLiteral("r"), SessionClient::Opciones{servicio(), {}, {}, {}});
  const std::string texto = "el sidecar no está arrancado (llama a start)";
  EXPECT_EQ(c.cederAlAgente(true).error().mensaje.toStdString(), texto);
  EXPECT_EQ(c.abrirSesion(QStringLiteral("1")).error().mensaje.toStdString(), texto);
  EXPECT_EQ(c.sesionesAbiertas(), 0u);
  std::optional<std::string> api;
  c.api(QStringLiteral("GET"), QStringLiteral("/v1/x"), std::nullopt, [&](auto r) { api = r.error().mensaje.toStdString(); });
  Resultado login;
  c.login(QStringLiteral("a"), SecretBytes(std::string_view("b")), [&](std::optional<SessionException> e) { login = e; });
  ASSERT_TRUE(hasta([&] { return api && login; }));
  EXPECT_EQ(*api, texto);
  EXPECT_EQ((*login)->mensaje.toStdString(), texto);
}

TEST(ClienteSinSidecar, ASidecarThatEndsAtOnceFailsStartAtOnce) {
  QTemporaryDir dir;
  SessionClient::Opciones o{servicio(), testing::programa(dir, "breve", "exit 3"), dir.path(), {}};
  SessionClient c(QStringLiteral("/d"), QStringLiteral("r"), o);
  std::optional<std::optional<SessionException>> r;
  QElapsedTimer t;
  t.start();
  c.start([&](std::optional<SessionException> e) { r = e; });
  ASSERT_TRUE(hasta([&] { return r.has_value(); }));
  ASSERT_TRUE(*r);
  EXPECT_EQ(r->value().mensaje.toStdString(), "el sidecar no abrió el socket de control");
  EXPECT_LT(t.elapsed(), 10000) << "not the whole 19 s of retries";

  SessionClient::Opciones o2{servicio(), dir.filePath("no-existe"), dir.path(), {}};
  SessionClient sin(QStringLiteral("/d"), QStringLiteral("r"), o2);
  r.reset();
  sin.start([&](std::optional<SessionException> e) { r = e; });
  ASSERT_TRUE(hasta([&] { return r.has_value(); }));
  ASSERT_TRUE(*r) << "a program that cannot be launched";
}

TEST(ClienteSinSidecar, AKilledAppLeavesNoSidecar) {
  // This test program again, as an app that starts a sidecar and is then
  // killed; the sidecar's pid comes back on a pipe.
  QTemporaryDir dir;
  int tubo[2];
  ASSERT_EQ(::pipe2(tubo, O_CLOEXEC), 0);
  const QByteArray programa = testing::programa(dir, "hijo", "exec sleep 300").toUtf8();
  const QByteArray carpeta = dir.path().toUtf8();
  const pid_t app = ::fork();
  if (app == 0) {
    ::dup2(tubo[1], 3);
    ::setenv("VARKO_APP_HUERFANO", programa.constData(), 1);
    ::setenv("VARKO_APP_HUERFANO_DIR", carpeta.constData(), 1);
    ::execl("/proc/self/exe", "app", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(tubo[1]);
  char buf[32] = {};
  pollfd p{tubo[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ASSERT_GT(::read(tubo[0], buf, sizeof buf - 1), 0);
  ::close(tubo[0]);
  const pid_t sidecar = static_cast<pid_t>(std::atol(buf));
  ASSERT_TRUE(vivo(sidecar));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, sidecar, 0));
  ASSERT_GE(pidfd, 0);
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  pollfd q{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 20000), 1) << "the sidecar ended with the app";
  ::close(pidfd);
}

}  // namespace
}  // namespace varko::app
