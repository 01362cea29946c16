// The agent watcher over a temporary HOME: readings, changes, the end
// request's drop box and the installer's start.
#include "varko/app/agent_watcher.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTimer>

#include <filesystem>
#include <fstream>

namespace varko::app {
namespace {

namespace fsys = std::filesystem;

QJsonObject obj(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

void escribir(const fsys::path& p, std::string_view texto) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << texto;
}

std::string leerTodo(const fsys::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VigiaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fsys::temp_directory_path() / ("varko-vigia-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::create_directories(home_);
    viejo_ = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(home_.string()));
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CONFIG_HOME");
    vigia_ = VigiaDelAgente::delSistema();
  }
  void TearDown() override {
    vigia_.reset();
    qputenv("HOME", viejo_);
    fsys::remove_all(home_);
  }
  fsys::path estado() const { return home_ / ".local/share/varko/status.json"; }
  fsys::path marcador() const { return home_ / ".config/systemd/user/varko-agent.service"; }
  // Runs queued work until `hecho` holds (the loop waits for events).
  static void hasta(const std::function<bool()>& hecho) {
    for (int i = 0; i < 1000 && !hecho(); ++i) {
      QEventLoop loop;
      QTimer::singleShot(10, &loop, &QEventLoop::quit);
      loop.exec();
    }
  }

  fsys::path home_;
  QByteArray viejo_;
  std::unique_ptr<VigiaDelAgente> vigia_;
};

TEST(EstadoDelAgente, FromTheStatusFile) {
  auto e = EstadoDelAgente::deJson(obj(R"({"display_id":"123456789","device":"online","enrollment":{},
      "has_password":true,"permissions":{"screen":true,"input":false},"ts":5,
      "sessions":[{"since":1700000000.7,"intent":"view","sid":"a","peer":"p"},3,{"since":"x","intent":4}]})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->displayId, QStringLiteral("123456789"));
  EXPECT_TRUE(e->enrolled && e->hasPassword && e->listo() && !e->publico);
  EXPECT_EQ(e->input, false);
  ASSERT_EQ(e->sessions.size(), 2);
  EXPECT_EQ(e->sessions[0], (ConectadoAlAgente{1700000000, "view", QStringLiteral("a"), QStringLiteral("p")}));
  EXPECT_TRUE(e->sessions[0].soloVer());
  EXPECT_EQ(e->sessions[1], (ConectadoAlAgente{0, "control", std::nullopt, std::nullopt}));
  EXPECT_FALSE(e->sessions[1].hora());
  EXPECT_EQ(e->sessions[0].hora(), QDateTime::fromSecsSinceEpoch(1700000000).toLocalTime().toString("HH:mm"));
  EXPECT_EQ(e->texto(), QStringLiteral("Sólo se puede ver este equipo: falta teclado y ratón (XTest)"));
  EXPECT_EQ(e->textoDeConectados(), QStringLiteral("Hay 2 conectados ahora"));

  // Enrolment, public form and wrong types.
  EXPECT_TRUE(EstadoDelAgente::deJson(obj(R"({"enrollment":null,"linked":true})"))->enrolled);
  EXPECT_TRUE(EstadoDelAgente::deJson(obj(R"({"linked":false})"))->publico);
  EXPECT_FALSE(EstadoDelAgente::deJson(obj(R"({})"))->enrolled);
  EXPECT_FALSE(EstadoDelAgente::deJson(obj(R"({"linked":"yes"})"))->enrolled);
  auto sinPermisos = EstadoDelAgente::deJson(obj(R"({"device":"online"})"));
  EXPECT_FALSE(sinPermisos->screen || sinPermisos->input);
  for (const char* bad : {R"({"display_id":123})", R"({"permissions":{"screen":1}})", R"({"device":3})"}) {
    EXPECT_FALSE(EstadoDelAgente::deJson(obj(bad))) << bad;
  }
}

TEST(EstadoDelAgente, Texts) {
  struct C {
    const char* json;
    const char* texto;
    const char* configurar;
    bool listo;
  };
  const C casos[] = {
      {R"({"device":"stopped","enrollment":{},"has_password":true})",
       "El servicio de varko de este equipo está detenido", "Terminar de configurar…", false},
      {R"({"device":"stopped","linked":true,"has_password":true})", "El servicio de varko de este equipo está detenido",
       "Reparar (pide administrador)…", false},
      {R"({"device":"bad_config"})", "varko no puede arrancar en este equipo: hay que repararlo", "Reparar…", false},
      {R"({"device":"online"})", "Falta agregar este equipo a una organización", "Terminar de configurar…", false},
      {R"({"device":"connecting","enrollment":{}})", "Sin conexión con el servicio", "Terminar de configurar…", false},
      {R"({"device":"online","enrollment":{},"has_password":true,"permissions":{"screen":false}})",
       "Falta acceso a la pantalla (X11)", "Terminar de configurar…", false},
      {R"({"device":"online","enrollment":{}})", "Falta definir la contraseña de acceso", "Terminar de configurar…",
       false},
      {R"({"device":"online","enrollment":{},"has_password":true})",
       "Listo para recibir conexiones, también con la app cerrada", "Contraseña y permisos…", true},
      {R"({"device":"online","linked":true,"has_password":true,"permissions":{"screen":true,"input":true}})",
       "Listo para recibir conexiones, también con la app cerrada", "Contraseña (pide administrador)…", true},
      {R"({"device":"online","linked":false,"has_password":true})", "Falta agregar este equipo a una organización",
       "Terminar de configurar (pide administrador)…", false},
  };
  for (const auto& c : casos) {
    auto e = EstadoDelAgente::deJson(obj(c.json));
    ASSERT_TRUE(e) << c.json;
    EXPECT_EQ(e->texto().toStdString(), c.texto) << c.json;
    EXPECT_EQ(e->textoDeConfigurar().toStdString(), c.configurar) << c.json;
    EXPECT_EQ(e->listo(), c.listo) << c.json;
  }
  auto uno = EstadoDelAgente::deJson(obj(R"({"sessions":[{}]})"));
  EXPECT_EQ(uno->textoDeConectados(), QStringLiteral("Hay alguien conectado ahora"));
  EXPECT_FALSE(EstadoDelAgente::deJson(obj("{}"))->textoDeConectados());
}

TEST_F(VigiaTest, PathsFollowHome) {
  EXPECT_EQ(vigia_->rutas().estado.toStdString(), estado().string());
  EXPECT_EQ(vigia_->rutas().marcador.toStdString(), marcador().string());
  EXPECT_TRUE(vigia_->rutas().configurador.endsWith(QStringLiteral("/varko-setup")));
}

TEST_F(VigiaTest, EmitsOnlyChanges) {
  QSignalSpy spy(vigia_.get(), &VigiaDelAgente::cambios);
  // No marker: no agent, whatever the status file says.
  escribir(estado(), R"({"device":"online","ts":1})");
  EXPECT_FALSE(vigia_->vigilar());
  vigia_->sondear();
  EXPECT_EQ(spy.count(), 0);

  // The marker appears: one change.
  escribir(marcador(), "[Unit]\n");
  vigia_->sondear();
  ASSERT_EQ(spy.count(), 1);
  auto primero = spy.at(0).at(0).value<Agente>();
  ASSERT_TRUE(primero);
  EXPECT_EQ(primero->device, QStringLiteral("online"));
  // Only "ts" changes: nothing.
  escribir(estado(), R"({"ts":2,"device":"online"})");
  vigia_->sondear();
  EXPECT_EQ(spy.count(), 1);
  // Malformed or of the wrong type: the last state stays, nothing emitted.
  for (const char* malo : {"{\"device\":", R"({"display_id":5})"}) {
    escribir(estado(), malo);
    vigia_->sondear();
    EXPECT_EQ(spy.count(), 1) << malo;
    EXPECT_EQ(vigia_->leer(), primero) << malo;
  }
  // A missing file keeps the last state too; then a real change emits.
  fsys::remove(estado());
  vigia_->sondear();
  EXPECT_EQ(spy.count(), 1);
  escribir(estado(), R"({"device":"stopped"})");
  vigia_->sondear();
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(1).at(0).value<Agente>()->device, QStringLiteral("stopped"));
  // The marker goes: none, once.
  fsys::remove(marcador());
  vigia_->sondear();
  vigia_->sondear();
  ASSERT_EQ(spy.count(), 3);
  EXPECT_FALSE(spy.at(2).at(0).value<Agente>());
  // Closed: nothing more.
  vigia_->cerrar();
  escribir(marcador(), "[Unit]\n");
  vigia_->sondear();
  EXPECT_EQ(spy.count(), 3);
}

TEST_F(VigiaTest, EndRequestNeverReplacesAWaitingOne) {
  vigia_->reintento = std::chrono::milliseconds(1);
  const fsys::path peticion = estado().parent_path() / "request.json";
  escribir(peticion, R"({"op":"pair_accept"})");
  std::optional<Result<void, QString>> hecho;
  vigia_->cortar(QStringLiteral("s-1"), [&](Result<void, QString> r) { hecho.emplace(std::move(r)); });
  hasta([&] { return vigia_->intentosDeCorte() >= 3; });
  EXPECT_FALSE(hecho);
  EXPECT_EQ(leerTodo(peticion), R"({"op":"pair_accept"})");
  // The agent takes the waiting request: ours follows.
  fsys::remove(peticion);
  hasta([&] { return hecho.has_value(); });
  ASSERT_TRUE(hecho && hecho->ok());
  EXPECT_EQ(leerTodo(peticion), R"({"op":"end_session","session":"s-1"})");
  struct stat st {};
  ASSERT_EQ(::stat(peticion.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An agent that never takes it: a failure once the time is up, the file untouched.
  vigia_->plazoDeCorte = std::chrono::milliseconds(4);
  hecho.reset();
  const int antes = vigia_->intentosDeCorte();
  vigia_->cortar(QStringLiteral("s-2"), [&](Result<void, QString> r) { hecho.emplace(std::move(r)); });
  hasta([&] { return hecho.has_value(); });
  ASSERT_TRUE(hecho && !hecho->ok());
  EXPECT_EQ(vigia_->intentosDeCorte() - antes, 4);
  EXPECT_EQ(leerTodo(peticion), R"({"op":"end_session","session":"s-1"})");
  // No temporary file is left in the folder.
  int archivos = 0;
  for (const auto& e : fsys::directory_iterator(peticion.parent_path())) archivos += e.path() != estado() ? 1 : 0;
  EXPECT_EQ(archivos, 1);
}

TEST_F(VigiaTest, StartsTheInstallerDetached) {
  VigiaDelAgente::Rutas rutas = vigia_->rutas();
  rutas.configurador = QString::fromStdString((home_ / "varko-setup").string());
  VigiaDelAgente vigia(rutas);
  EXPECT_FALSE(vigia.configurable());
  EXPECT_FALSE(vigia.configurar());

  const fsys::path fifo = home_ / "aviso";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  escribir(home_ / "varko-setup", "#!/bin/sh\necho lanzado > '" + fifo.string() + "'\n");
  fsys::permissions(home_ / "varko-setup", fsys::perms::owner_all);
  EXPECT_TRUE(vigia.configurable());
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(vigia.configurar());
  // The stub's line, waited for on the pipe (10 s at most).
  std::string linea;
  for (int vueltas = 0; vueltas < 100 && linea.find('\n') == std::string::npos; ++vueltas) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) linea.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(linea, "lanzado\n");
}

}  // namespace
}  // namespace varko::app
