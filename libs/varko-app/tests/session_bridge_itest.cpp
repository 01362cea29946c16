// The session bridge against the real sidecar and the service stand-in (in
// this process, on loopback): starts, resumes, failures, retries, logout and
// close, counted by the notices and by the sidecar processes left.
#include "varko/app/session_bridge.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTimer>

#include <filesystem>
#include <fstream>

#include "varko/app/api_client.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/service/service.hpp"
#include "varko/service/signal_service.hpp"

namespace varko::app {
namespace {

namespace fsys = std::filesystem;

// Runs the GUI loop for a moment: what arrives meanwhile is handled.
void vuelta() {
  QEventLoop loop;
  QTimer::singleShot(20, &loop, &QEventLoop::quit);
  loop.exec();
}

// This process's children running the sidecar.
int sidecars() {
  int n = 0;
  for (const auto& e : fsys::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && comm == "varko-session" && state != 'Z') ++n;
  }
  return n;
}

class PuenteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz_ = fsys::temp_directory_path() / ("varko-puente-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(raiz_);
    fsys::create_directories(raiz_ / "home");
    svc_ = service::Service::start(rt_.executor(), service::Service::Options{raiz_, std::nullopt});
    signal_ = service::SignalService::attach(*svc_);
    svc_->set_info("signal", signal_->url());
    const auto info = raiz_ / "servicio.json";
    std::ofstream(info) << svc_->info_json();
    qputenv("VK_TEST_SERVICE", QByteArray::fromStdString(info.string()));
    qputenv("VK_TLS_PINS", QByteArray::fromStdString(svc_->pin()));
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(svc_->ca_file().string()));
    qputenv("VK_SESSION_SIDECAR", VARKO_SESSION_BIN);
    qputenv("VK_DATA_DIR", QByteArray::fromStdString((raiz_ / "datos").string()));
    qputenv("HOME", QByteArray::fromStdString((raiz_ / "home").string()));
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    rt_.block_on(svc_->stop());
    signal_.reset();
    svc_.reset();
    fsys::remove_all(raiz_);
  }

  std::unique_ptr<PuenteDeSesion> puente(QString programa = {}) {
    PuenteDeSesion::Opciones o;
    o.cliente.programa = std::move(programa);
    o.plazoDeSalida = std::chrono::milliseconds(300);
    return std::make_unique<PuenteDeSesion>(std::move(o));
  }
  // Waits for the bridge's start (30 s at most).
  static ClienteListo esperarListo(PuenteDeSesion& p) {
    std::optional<ClienteListo> r;
    p.listo([&](ClienteListo x) { r.emplace(std::move(x)); });
    for (int i = 0; i < 1500 && !r; ++i) vuelta();
    if (!r) return err(SessionException{QStringLiteral("sin respuesta")});
    return std::move(*r);
  }
  static void cerrar(PuenteDeSesion& p) {
    bool hecho = false;
    p.cerrar([&] { hecho = true; });
    for (int i = 0; i < 200 && !hecho; ++i) vuelta();
    ASSERT_TRUE(hecho);
  }
  static std::vector<AvisoLocal> avisos(const QSignalSpy& spy) {
    std::vector<AvisoLocal> out;
    for (const auto& args : spy) out.push_back(args.at(0).value<AvisoLocal>());
    return out;
  }
  // Runs the loop until `hasta` holds (20 s at most).
  static bool esperar(const std::function<bool()>& hasta) {
    for (int i = 0; i < 1000 && !hasta(); ++i) vuelta();
    return hasta();
  }
  int logins() {
    int n = 0;
    for (const auto& s : svc_->seen()) n += s.target == "/v1/auth/login" ? 1 : 0;
    return n;
  }

  rt::Runtime rt_{2};
  fsys::path raiz_;
  std::unique_ptr<service::Service> svc_;
  std::shared_ptr<service::SignalService> signal_;
};

TEST_F(PuenteTest, StartsResumesAndRemembersTheAccount) {
  auto p = puente();
  QSignalSpy spy(p.get(), &PuenteDeSesion::aviso);
  p->arrancar(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("clave-ana")));
  { auto l = esperarListo(*p); ASSERT_TRUE(l) << l.error().mensaje.toStdString(); }
  ASSERT_TRUE(esperar([&] {
    for (const auto& a : avisos(spy)) {
      if (std::holds_alternative<AvisoEstado>(a)) return true;
    }
    return false;
  }));
  auto lista = avisos(spy);
  // The agent's notice first (no agent here), then the start, then the device.
  ASSERT_GE(lista.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<AvisoAgente>(lista[0]));
  EXPECT_FALSE(std::get<AvisoAgente>(lista[0]).estado);
  EXPECT_TRUE(std::holds_alternative<AvisoArrancando>(lista[1]));
  for (std::size_t i = 2; i < lista.size(); ++i) EXPECT_FALSE(std::holds_alternative<AvisoFallo>(lista[i]));

  const auto cuenta = raiz_ / "datos" / "cuenta.json";
  struct stat st {};
  ASSERT_EQ(::stat(cuenta.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(PuenteDeSesion::correoRecordado(), QStringLiteral("ana@example.test"));
  cerrar(*p);
  EXPECT_EQ(sidecars(), 0);

  // A new bridge resumes the stored login.
  auto q = puente();
  std::optional<std::optional<SessionException>> hecho;
  q->reanudar([&](std::optional<SessionException> e) { hecho.emplace(std::move(e)); });
  ASSERT_TRUE(esperar([&] { return hecho.has_value(); }));
  EXPECT_FALSE(*hecho) << (*hecho ? (*hecho)->mensaje.toStdString() : "");
  EXPECT_EQ(logins(), 1);

  // Through the sidecar, the REST client gets its models and its errors.
  ApiClient api(QStringLiteral("https://nowhere.invalid"), q->clienteHttp());
  SecretBytes vacio;
  std::optional<Result<QString, ApiError>> org;
  api.primeraOrg(vacio, [&](Result<QString, ApiError> r) { org.emplace(std::move(r)); });
  ASSERT_TRUE(esperar([&] { return org.has_value(); }));
  ASSERT_TRUE(*org) << org->error().mensaje.toStdString();
  EXPECT_EQ(**org, QStringLiteral("o1"));
  svc_->with_state([](service::State& s) {
    service::Device d;
    d.dev_id = "dx";
    d.display_id = 300000001;
    d.org = "o1";
    s.devices["dx"] = d;
  });
  const QString alias = QStringLiteral("Sala ñandú ☕");
  std::optional<Result<Nada, ApiError>> editado;
  api.editarEquipo(vacio, "o1", "dx", alias, std::nullopt, std::nullopt,
                   [&](Result<Nada, ApiError> r) { editado.emplace(std::move(r)); });
  ASSERT_TRUE(esperar([&] { return editado.has_value(); }));
  ASSERT_TRUE(*editado) << editado->error().mensaje.toStdString();
  svc_->with_state([&](service::State& s) { EXPECT_EQ(s.devices["dx"].alias, alias.toStdString()); });
  struct Caso {
    unsigned status;
    const char* body;
    bool ok;
    const char* mensaje;
  };
  const Caso casos[] = {
      {409, R"({"error":"alias_taken"})", false, "Ya hay otro equipo con ese nombre"},
      {204, "", true, ""},
      {500, "", false, "Error del servidor (500)"},
  };
  for (const auto& c : casos) {
    service::Canned canned;
    canned.status = c.status;
    canned.body = c.body;
    // The sidecar makes requests of its own: the answer is for this path only.
    svc_->push_canned_for("/v1/org/o1/devices/dx/favorite", canned);
    std::optional<Result<Nada, ApiError>> r;
    api.marcarFavorito(vacio, "o1", "dx", true, [&](Result<Nada, ApiError> x) { r.emplace(std::move(x)); });
    ASSERT_TRUE(esperar([&] { return r.has_value(); }));
    ASSERT_EQ(r->ok(), c.ok) << c.mensaje;
    if (!c.ok) EXPECT_EQ(r->error().mensaje.toStdString(), c.mensaje);
  }
  std::optional<Result<ResumenFlota, ApiError>> raro;
  // "?" goes encoded; an encoded "/" the engine's own client refuses to send.
  api.resumen(vacio, QStringLiteral("o?1 x"), [&](Result<ResumenFlota, ApiError> x) { raro.emplace(std::move(x)); });
  ASSERT_TRUE(esperar([&] { return raro.has_value(); }));
  ASSERT_FALSE(*raro);
  EXPECT_EQ(raro->error().status, 403) << raro->error().mensaje.toStdString();
  EXPECT_EQ(svc_->seen().back().target, "/v1/org/o%3F1%20x/summary");
  const auto vistas = svc_->seen().size();
  raro.reset();
  api.resumen(vacio, QStringLiteral("o/1"), [&](Result<ResumenFlota, ApiError> x) { raro.emplace(std::move(x)); });
  ASSERT_TRUE(esperar([&] { return raro.has_value(); }));
  ASSERT_FALSE(*raro);
  EXPECT_EQ(svc_->seen().size(), vistas);
  cerrar(*q);
  EXPECT_EQ(sidecars(), 0);
}

TEST_F(PuenteTest, WithoutAStartOrAStoredLogin) {
  auto p = puente();
  // Before any start: listo fails and API calls answer an expired login.
  auto r = esperarListo(*p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje, QStringLiteral("el puente no se ha arrancado"));
  ApiClient api(QStringLiteral("https://nowhere.invalid"), p->clienteHttp());
  std::optional<Result<QString, ApiError>> org;
  api.primeraOrg(SecretBytes(), [&](Result<QString, ApiError> x) { org.emplace(std::move(x)); });
  ASSERT_TRUE(esperar([&] { return org.has_value(); }));
  ASSERT_FALSE(*org);
  EXPECT_EQ(org->error().status, 401);
  EXPECT_EQ(org->error().codigo, QStringLiteral("invalid_token"));

  QSignalSpy spy(p.get(), &PuenteDeSesion::aviso);
  std::optional<std::optional<SessionException>> hecho;
  p->reanudar([&](std::optional<SessionException> e) { hecho.emplace(std::move(e)); });
  ASSERT_TRUE(esperar([&] { return hecho.has_value(); }));
  ASSERT_TRUE(*hecho);
  EXPECT_EQ((*hecho)->mensaje, QStringLiteral("hace falta iniciar sesión"));
  ASSERT_TRUE(esperar([&] { return !avisos(spy).empty() && std::holds_alternative<AvisoFallo>(avisos(spy).back()); }));
  EXPECT_EQ(std::get<AvisoFallo>(avisos(spy).back()).texto, QStringLiteral("hace falta iniciar sesión"));
  EXPECT_EQ(sidecars(), 0);  // a failed start drops its sidecar
  cerrar(*p);
}

TEST_F(PuenteTest, AMissingSidecarFailsOnce) {
  auto p = puente(QString::fromStdString((raiz_ / "no-existe").string()));
  QSignalSpy spy(p.get(), &PuenteDeSesion::aviso);
  p->arrancar(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("clave-ana")));
  ASSERT_FALSE(esperarListo(*p));
  QCoreApplication::processEvents();
  int arrancando = 0, fallos = 0;
  QString texto;
  for (const auto& a : avisos(spy)) {
    arrancando += std::holds_alternative<AvisoArrancando>(a) ? 1 : 0;
    if (const auto* f = std::get_if<AvisoFallo>(&a)) {
      ++fallos;
      texto = f->texto;
    }
  }
  EXPECT_EQ(arrancando, 1);
  EXPECT_EQ(fallos, 1);
  EXPECT_EQ(texto.toStdString(), "No se pudo lanzar el puente de sesión (" + (raiz_ / "no-existe").string() + ")");
  cerrar(*p);
}

TEST_F(PuenteTest, RetriesLogoutAndClose) {
  auto p = puente();
  QSignalSpy spy(p.get(), &PuenteDeSesion::aviso);
  p->arrancar(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("clave-ana")));
  { auto l = esperarListo(*p); ASSERT_TRUE(l) << l.error().mensaje.toStdString(); }
  // Two retries in a row: one sidecar, signed in again with the same login.
  p->reintentar();
  p->reintentar();
  auto r = esperarListo(*p);
  ASSERT_TRUE(r) << r.error().mensaje.toStdString();
  EXPECT_EQ(sidecars(), 1);
  EXPECT_EQ(logins(), 2);

  // The sidecar dies: the bridge says so.
  ::kill(static_cast<pid_t>(p->cliente()->pidDelSidecar()), SIGKILL);
  ASSERT_TRUE(esperar([&] {
    const auto l = avisos(spy);
    return !l.empty() && std::holds_alternative<AvisoFallo>(l.back()) &&
           std::get<AvisoFallo>(l.back()).texto == QStringLiteral("El puente de sesión se cerró");
  }));
  p->reintentar();
  { auto l = esperarListo(*p); ASSERT_TRUE(l) << l.error().mensaje.toStdString(); }
  EXPECT_EQ(logins(), 3);

  // A sidecar that never confirms the logout: the logout still returns.
  const auto pid = static_cast<pid_t>(p->cliente()->pidDelSidecar());
  ::kill(pid, SIGSTOP);
  bool salida = false;
  p->cerrarSesion([&] { salida = true; });
  ASSERT_TRUE(esperar([&] { return salida; }));
  ::kill(pid, SIGCONT);
  EXPECT_FALSE(PuenteDeSesion::correoRecordado());
  // The login was forgotten: a retry resumes and never signs in again.
  p->reintentar();
  (void)esperarListo(*p);
  EXPECT_EQ(logins(), 3);

  cerrar(*p);
  EXPECT_EQ(sidecars(), 0);
  const auto antes = spy.count();
  QCoreApplication::processEvents();
  EXPECT_EQ(spy.count(), antes);
}

TEST_F(PuenteTest, AnInstalledAgentTakesTheConnections) {
  // The agent's unit and status are there before the start: the sidecar
  // yields as soon as it is up.
  const auto unidad = raiz_ / "home" / ".config" / "systemd" / "user" / "varko-agent.service";
  fsys::create_directories(unidad.parent_path());
  std::ofstream(unidad) << "[Unit]\n";
  fsys::create_directories(raiz_ / "home" / ".local" / "share" / "varko");
  std::ofstream(raiz_ / "home" / ".local" / "share" / "varko" / "status.json") << R"({"device":"online"})";
  auto p = puente();
  QSignalSpy spy(p.get(), &PuenteDeSesion::aviso);
  p->arrancar(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("clave-ana")));
  ASSERT_TRUE(esperar([&] {
    for (const auto& a : avisos(spy)) {
      const auto* e = std::get_if<AvisoEstado>(&a);
      if (e != nullptr && e->estado.reason == QStringLiteral("agent")) return true;
    }
    return false;
  }));
  const auto primero = avisos(spy).at(0);
  ASSERT_TRUE(std::holds_alternative<AvisoAgente>(primero));
  ASSERT_TRUE(std::get<AvisoAgente>(primero).estado);
  // The agent goes away: the sidecar hosts again.
  fsys::remove(unidad);
  p->vigia().sondear();
  ASSERT_TRUE(esperar([&] {
    const auto l = avisos(spy);
    const auto* e = std::get_if<AvisoEstado>(&l.back());
    return e != nullptr && e->estado.reason != QStringLiteral("agent");
  }));
  cerrar(*p);
}

}  // namespace
}  // namespace varko::app
