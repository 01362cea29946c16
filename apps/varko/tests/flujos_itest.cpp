// The main window's flows against the service stand-in on loopback, over the
// app's own HTTPS client: paging through the cursor, the search that waits
// for the last keystroke, favourites that persist or roll back, and one
// re-login for the requests that meet an expired token. The stand-in counts
// the requests it receives; the search delay runs on a clock the test moves.
//
// The runtime has a member named emit, Qt's keyword macro: the service comes
// before any Qt header.
#include "varko/rt/runtime.hpp"
#include "varko/service/service.hpp"
// clang-format off
#include <QQuickItem>
#include <QTest>
// clang-format on

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "equipos.hpp"
#include "pantalla.hpp"

namespace varko::app {
namespace {

using namespace std::chrono_literals;

bool esperar(const std::function<bool()>& hasta, int ms = 10000) { return QTest::qWaitFor(hasta, ms); }

// One-shot timers that run when the test says so.
struct Temporizadores {
  std::vector<std::pair<std::function<void()>, std::shared_ptr<bool>>> tareas;
  Programador programador() {
    return [this](std::chrono::milliseconds, std::function<void()> f) -> std::function<void()> {
      auto vigente = std::make_shared<bool>(true);
      tareas.emplace_back(std::move(f), vigente);
      return [vigente] { *vigente = false; };
    };
  }
  std::size_t vigentes() const {
    std::size_t n = 0;
    for (const auto& t : tareas) n += *t.second ? 1 : 0;
    return n;
  }
  void vencer() {
    auto t = std::move(tareas);
    tareas.clear();
    for (auto& [f, v] : t)
      if (*v) f();
  }
};

// A Text item showing `texto`, through the visual tree.
QQuickItem* textoVisible(QQuickItem* desde, const QString& texto) {
  for (auto* h : desde->childItems()) {
    if (h->isVisible() && h->property("text").toString() == texto) return h;
    if (auto* i = textoVisible(h, texto)) return i;
  }
  return nullptr;
}

class FlujosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("varko-flujos-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    svc_ = service::Service::start(rt_.executor(), service::Service::Options{dir_, std::nullopt});
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(svc_->ca_file().string()));
    svc_->with_state([](service::State& s) {
      for (int i = 0; i < 120; ++i) {
        service::Device d;
        d.dev_id = QStringLiteral("d%1").arg(i, 3, 10, QLatin1Char('0')).toStdString();
        d.display_id = 300000000 + static_cast<std::uint64_t>(i);
        d.org = "o1";
        d.platform = "linux";
        d.hostname = QStringLiteral("pc-%1").arg(i, 3, 10, QLatin1Char('0')).toStdString();
        d.online = true;
        s.devices[d.dev_id] = d;
      }
    });
    auto pins = tls::parse_pins(svc_->pin());
    ASSERT_TRUE(pins);
    api_ = std::make_shared<ApiClient>(QString::fromStdString(svc_->api_url()), std::make_shared<ClienteHttps>(*pins));
    std::optional<Result<SecretBytes, ApiError>> t;
    api_->login(QStringLiteral("ana@example.test"), clave(), [&](Result<SecretBytes, ApiError> r) { t.emplace(std::move(r)); });
    ASSERT_TRUE(esperar([&] { return t.has_value(); }));
    ASSERT_TRUE(*t) << t->error().mensaje.toStdString();
    token_ = std::move(**t);
  }
  void TearDown() override {
    estado_.reset();
    if (api_) api_->cerrar();
    api_.reset();
    rt_.block_on(svc_->stop());
    svc_.reset();
    std::filesystem::remove_all(dir_);
  }
  static SecretBytes clave() { return SecretBytes(std::string_view("clave-ana")); }
  void ventana(Programador p) {
    estado_ = std::make_unique<EstadoEquipos>(api_, token_.clone(), QStringLiteral("o1"),
                                              QStringLiteral("ana@example.test"), clave(), std::move(p));
  }
  // Requests the stand-in received since `desde` whose target starts with
  // `ruta`.
  std::vector<service::Seen> vistas(const std::string& ruta, std::size_t desde = 0) {
    std::vector<service::Seen> out;
    auto todas = svc_->seen();
    for (std::size_t i = desde; i < todas.size(); ++i)
      if (todas[i].target.rfind(ruta, 0) == 0) out.push_back(todas[i]);
    return out;
  }
  std::size_t cuantas() { return svc_->seen().size(); }
  bool cargado() { return esperar([&] { return !estado_->cargando() && !estado_->cargandoMas(); }); }

  rt::Runtime rt_{2};
  std::filesystem::path dir_;
  std::unique_ptr<service::Service> svc_;
  std::shared_ptr<ApiClient> api_;
  SecretBytes token_;
  std::unique_ptr<EstadoEquipos> estado_;
};

TEST_F(FlujosTest, FortyAtATimeThroughTheCursor) {
  ventana(programadorQt(QCoreApplication::instance()));
  Pantalla p("EquiposScreen", "estado", estado_.get(), 1000, 760, "seccion: \"dispositivos\"");
  ASSERT_TRUE(p.ventana);
  estado_->cargar();
  ASSERT_TRUE(cargado());
  ASSERT_EQ(estado_->lista().size(), 40);
  EXPECT_EQ(estado_->total(), 120);
  auto* raiz = p.ventana->contentItem();
  EXPECT_TRUE(textoVisible(raiz, QStringLiteral("Mostrando 40 de 120 equipos")));
  p.foto(QStringLiteral("flujo-pagina-40"));

  // Scrolling to the end of the table asks for the next page, one at a
  // time, each through the cursor of the page before.
  auto* filas = p.item(QStringLiteral("equipos-filas"));
  ASSERT_TRUE(filas);
  auto alFinal = [&] {
    QCoreApplication::processEvents();
    filas->setProperty("contentY", filas->property("contentHeight").toDouble() - filas->height());
  };
  const std::size_t antes = cuantas();
  alFinal();
  alFinal();
  ASSERT_TRUE(esperar([&] { return estado_->lista().size() == 80 && !estado_->cargandoMas(); }));
  EXPECT_TRUE(textoVisible(raiz, QStringLiteral("Mostrando 80 de 120 equipos")));
  alFinal();
  ASSERT_TRUE(esperar([&] { return estado_->lista().size() == 120 && !estado_->cargandoMas(); }));
  const auto paginas = vistas("/v1/org/o1/devices?", antes);
  ASSERT_EQ(paginas.size(), 2u);
  for (const auto& v : paginas) EXPECT_NE(v.target.find("cursor="), std::string::npos) << v.target;
  EXPECT_NE(paginas[0].target, paginas[1].target);
  EXPECT_EQ(estado_->lista().back().nombre, QStringLiteral("pc-119"));
  EXPECT_FALSE(estado_->hayMas());
  EXPECT_TRUE(textoVisible(raiz, QStringLiteral("Mostrando 120 de 120 equipos")));
  EXPECT_FALSE(p.item(QStringLiteral("equipos-cargar-mas"))->isVisible());
  // The last page has no cursor: the end of the table asks for nothing.
  const std::size_t tras = cuantas();
  alFinal();
  QCoreApplication::processEvents();
  EXPECT_EQ(cuantas(), tras);
}

TEST_F(FlujosTest, FiveQuickKeystrokesMakeOneRequest) {
  Temporizadores reloj;
  ventana(reloj.programador());
  Pantalla p("EquiposScreen", "estado", estado_.get(), 1000, 760, "seccion: \"dispositivos\"");
  ASSERT_TRUE(p.ventana);
  estado_->cargar();
  ASSERT_TRUE(cargado());
  auto* busqueda = p.item(QStringLiteral("equipos-busqueda"));
  ASSERT_TRUE(busqueda);
  busqueda->forceActiveFocus();
  const std::size_t antes = cuantas();
  for (char c : std::string("pc-11")) QTest::keyClick(p.ventana.get(), c);
  EXPECT_EQ(estado_->busqueda(), QStringLiteral("pc-11"));
  QCoreApplication::processEvents();
  EXPECT_EQ(cuantas(), antes) << "nothing before the delay ends";
  EXPECT_EQ(reloj.vigentes(), 1u) << "each keystroke replaces the waiting search";
  reloj.vencer();
  ASSERT_TRUE(cargado());
  const auto pedidas = vistas("/v1/org/o1/devices?", antes);
  ASSERT_EQ(pedidas.size(), 1u);
  EXPECT_NE(pedidas[0].target.find("q=pc-11"), std::string::npos) << pedidas[0].target;
  EXPECT_EQ(estado_->total(), 10);  // pc-110 … pc-119
  EXPECT_TRUE(textoVisible(p.ventana->contentItem(), QStringLiteral("Mostrando 10 de 10 equipos")));
  p.foto(QStringLiteral("flujo-busqueda"));
}

TEST_F(FlujosTest, AFavouritePersistsAndAFailureRollsItBack) {
  ventana(programadorQt(QCoreApplication::instance()));
  estado_->cargar();
  ASSERT_TRUE(cargado());
  QStringList avisos;
  QObject::connect(estado_.get(), &EstadoEquipos::aviso, [&](const QString& t) { avisos << t; });
  auto favoritos = [&] {
    return svc_->with_state([](service::State& s) { return s.favorites["ana@example.test"]; });
  };

  // Marked at once; a second press while it travels is ignored.
  const std::size_t antes = cuantas();
  estado_->alternarFavorito(0);
  EXPECT_TRUE(estado_->lista()[0].favorite);
  estado_->alternarFavorito(0);
  EXPECT_TRUE(estado_->lista()[0].favorite);
  ASSERT_TRUE(esperar([&] { return !estado_->favoritoEnCurso(QStringLiteral("d000")); }));
  EXPECT_EQ(vistas("/v1/org/o1/devices/d000/favorite", antes).size(), 1u);
  EXPECT_EQ(favoritos(), (std::set<std::string>{"d000"}));
  // A new load shows it as the service keeps it.
  estado_->cargar();
  ASSERT_TRUE(cargado());
  EXPECT_TRUE(estado_->lista()[0].favorite);

  // The service fails the next one: only that star goes back.
  service::Canned fallo;
  fallo.status = 500;
  fallo.body = R"({"error":"internal"})";
  svc_->push_canned_for("/v1/org/o1/devices/d001/favorite", std::move(fallo));
  estado_->alternarFavorito(1);
  EXPECT_TRUE(estado_->lista()[1].favorite);
  ASSERT_TRUE(esperar([&] { return !estado_->favoritoEnCurso(QStringLiteral("d001")); }));
  EXPECT_FALSE(estado_->lista()[1].favorite);
  EXPECT_TRUE(estado_->lista()[0].favorite);
  ASSERT_EQ(avisos.size(), 1);
  EXPECT_FALSE(avisos[0].isEmpty());
  EXPECT_EQ(favoritos(), (std::set<std::string>{"d000"}));
  estado_->cargar();
  ASSERT_TRUE(cargado());
  EXPECT_FALSE(estado_->lista()[1].favorite);
}

TEST_F(FlujosTest, ThreeRequestsMeetingAnExpiredTokenShareOneLogin) {
  ventana(programadorQt(QCoreApplication::instance()));
  estado_->cargar();
  ASSERT_TRUE(cargado());
  svc_->with_state([](service::State& s) {
    for (auto& [t, a] : s.access_tokens) a.expires = 0;
  });
  const std::size_t antes = cuantas();
  std::optional<Result<ResumenFlota, ApiError>> resumen;
  estado_->cargar();
  estado_->alternarFavorito(2);
  estado_->conSesion<ResumenFlota>(
      [&](const SecretBytes& token, AlTerminar<ResumenFlota> hecho) {
        api_->resumen(token, QStringLiteral("o1"), std::move(hecho));
      },
      [&](Result<ResumenFlota, ApiError> r) { resumen.emplace(std::move(r)); });
  ASSERT_TRUE(esperar([&] { return cargado() && resumen && !estado_->favoritoEnCurso(QStringLiteral("d002")); }));
  EXPECT_EQ(vistas("/v1/auth/login", antes).size(), 1u);
  // Each went twice: refused, then with the new token.
  for (const char* ruta : {"/v1/org/o1/devices?", "/v1/org/o1/devices/d002/favorite", "/v1/org/o1/summary"}) {
    const auto v = vistas(ruta, antes);
    ASSERT_EQ(v.size(), 2u) << ruta;
    EXPECT_NE(v[0].authorization, v[1].authorization) << ruta;
  }
  EXPECT_TRUE(estado_->error().isEmpty()) << estado_->error().toStdString();
  EXPECT_EQ(estado_->lista().size(), 40);
  ASSERT_TRUE(*resumen) << resumen->error().mensaje.toStdString();
  EXPECT_EQ((*resumen)->devicesTotal, 120);
  EXPECT_TRUE(estado_->lista()[2].favorite);
  EXPECT_EQ(svc_->with_state([](service::State& s) { return s.favorites["ana@example.test"]; }),
            (std::set<std::string>{"d002"}));
}

}  // namespace
}  // namespace varko::app
