// The main window's state against the service stand-in on loopback, over the
// app's own HTTPS client: a device's alias, icon and colour that persist, a
// change the service fails that leaves the saved one, and a removed entry
// whose ID is a device of the organisation beyond the loaded page keeping
// its thumbnail.
//
// The runtime has a member named emit, Qt's keyword macro: the service comes
// before any Qt header.
#include "varko/rt/runtime.hpp"
#include "varko/service/service.hpp"
// clang-format off
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
// clang-format on

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "equipos.hpp"

namespace varko::app {
namespace {

bool esperar(const std::function<bool()>& hasta) { return QTest::qWaitFor(hasta, 10000); }

// The app's HTTPS client, counting the requests still unanswered.
struct Contado : ClienteHttp {
  std::shared_ptr<ClienteHttp> real;
  std::shared_ptr<int> enCurso = std::make_shared<int>(0);
  explicit Contado(std::shared_ptr<ClienteHttp> r) : real(std::move(r)) {}
  void send(PeticionHttp p, AlResponder r) override {
    ++*enCurso;
    real->send(std::move(p), [n = enCurso, r = std::move(r)](Result<RespuestaHttp, FalloHttp> x) {
      --*n;
      r(std::move(x));
    });
  }
};

class LibretaItest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("varko-libreta-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    svc_ = service::Service::start(rt_.executor(), service::Service::Options{dir_, std::nullopt});
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(svc_->ca_file().string()));
    svc_->with_state([](service::State& s) {
      for (int i = 0; i < 3; ++i) {
        service::Device d;
        d.dev_id = "d" + std::to_string(i);
        d.display_id = 300000000 + static_cast<std::uint64_t>(i);
        d.org = "o1";
        d.platform = "windows";
        d.hostname = "pc-" + std::to_string(i);
        d.online = true;
        s.devices[d.dev_id] = d;
      }
    });
    auto pins = tls::parse_pins(svc_->pin());
    ASSERT_TRUE(pins);
    http_ = std::make_shared<Contado>(std::make_shared<ClienteHttps>(*pins));
    auto api = std::make_shared<ApiClient>(QString::fromStdString(svc_->api_url()), http_);
    std::optional<Result<SecretBytes, ApiError>> t;
    api->login(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("clave-ana")),
               [&](Result<SecretBytes, ApiError> r) { t.emplace(std::move(r)); });
    ASSERT_TRUE(esperar([&] { return t.has_value(); }));
    ASSERT_TRUE(*t);
    estado_ = std::make_unique<EstadoEquipos>(
        api, std::move(**t), QStringLiteral("o1"), QStringLiteral("ana@example.test"),
        SecretBytes(std::string_view("clave-ana")),
        [](std::chrono::milliseconds, std::function<void()> f) {
          f();  // the search at once
          return std::function<void()>([] {});
        });
    estado_->usarMiniaturas(&miniaturas_);
  }
  void TearDown() override {
    estado_.reset();
    rt_.block_on(svc_->stop());
    svc_.reset();
    std::filesystem::remove_all(dir_);
  }
  void cargar() {
    estado_->cargar();
    ASSERT_TRUE(esperar([&] { return !estado_->cargando(); }));
    ASSERT_EQ(estado_->error(), QString());
  }
  std::optional<service::Device> enElServicio(const std::string& devId) {
    std::optional<service::Device> d;
    svc_->with_state([&](service::State& s) {
      if (auto it = s.devices.find(devId); it != s.devices.end()) d = it->second;
    });
    return d;
  }

  rt::Runtime rt_{2};
  std::filesystem::path dir_;
  std::unique_ptr<service::Service> svc_;
  std::shared_ptr<Contado> http_;
  QTemporaryDir carpeta_;
  Miniaturas miniaturas_{carpeta_.path()};
  std::unique_ptr<EstadoEquipos> estado_;
};

TEST_F(LibretaItest, AnAliasPersistsAndAFailedChangeLeavesTheSavedOne) {
  cargar();
  ASSERT_EQ(estado_->lista().size(), 3);
  auto* e = estado_->edicion();
  estado_->editar(1);
  e->ponerNombre(QStringLiteral("Recepción ☕"));
  e->elegirIcono(QStringLiteral("office"));
  e->elegirColor(QStringLiteral("teal"));
  e->guardar();
  ASSERT_TRUE(esperar([&] { return !e->abierto(); })) << e->error().toStdString();
  EXPECT_EQ(estado_->lista()[1].nombre, QStringLiteral("Recepción ☕"));
  cargar();
  EXPECT_EQ(estado_->lista()[1].nombre, QStringLiteral("Recepción ☕"));
  EXPECT_EQ(estado_->lista()[1].icon, QStringLiteral("office"));
  EXPECT_EQ(estado_->lista()[1].color, QStringLiteral("teal"));

  // The service fails the next change: the dialog stays with the message,
  // the list and the service keep the saved alias.
  svc_->push_canned_for("/v1/org/o1/devices/d1", service::Canned{500, R"({"error":"internal"})", {}, true, false});
  estado_->editar(1);
  e->ponerNombre(QStringLiteral("Otro nombre"));
  e->guardar();
  ASSERT_TRUE(esperar([&] { return !e->guardando(); }));
  EXPECT_TRUE(e->abierto());
  EXPECT_EQ(e->error(), mensajeDeError(QStringLiteral("internal"), 500));
  EXPECT_EQ(estado_->lista()[1].nombre, QStringLiteral("Recepción ☕"));
  e->cerrar();
  cargar();
  EXPECT_EQ(estado_->lista()[1].nombre, QStringLiteral("Recepción ☕"));
  EXPECT_EQ(enElServicio("d1")->alias, std::optional<std::string>("Recepción ☕"));

  // A taken alias is the service's own refusal, shown as it says.
  estado_->editar(2);
  e->ponerNombre(QStringLiteral("recepción ☕"));
  e->guardar();
  ASSERT_TRUE(esperar([&] { return !e->guardando(); }));
  EXPECT_EQ(e->error(), mensajeDeError(QStringLiteral("alias_taken"), 409));
  EXPECT_EQ(estado_->lista()[2].nombre, QStringLiteral("pc-2"));
}

TEST_F(LibretaItest, ARemovedEntryKeepsTheThumbnailOfADeviceBeyondTheLoadedPage) {
  // Only pc-0 is loaded; pc-2 is a device of the organisation all the same.
  estado_->alBuscar(QStringLiteral("pc-0"));
  ASSERT_TRUE(esperar([&] { return !estado_->cargando() && estado_->lista().size() == 1; }));
  for (qint64 id : {qint64{300000002}, qint64{555666777}}) miniaturas_.guardar(id, QByteArray("\xFF\xD8\xFF", 3));
  miniaturas_.esperarTrabajo();
  svc_->with_state([](service::State& s) {
    s.contacts["ana@example.test"] = {service::Contact{300000002, "Caja"}, service::Contact{555666777, "Luis"}};
  });
  estado_->cargarLibreta();
  ASSERT_TRUE(esperar([&] { return estado_->hayLibreta() && estado_->libretaActual()->contactos.size() == 2; }));
  estado_->quitarDeLibreta(300000002, QStringLiteral("Caja"));
  estado_->quitarDeLibreta(555666777, QStringLiteral("Luis"));
  // Every request answered, the file work done.
  ASSERT_TRUE(esperar([&] { return *http_->enCurso == 0 && estado_->libretaActual()->contactos.isEmpty(); }));
  miniaturas_.esperarTrabajo();
  QCoreApplication::processEvents();
  EXPECT_FALSE(miniaturas_.de(555666777));
  EXPECT_TRUE(miniaturas_.de(300000002));
  EXPECT_TRUE(QFile::exists(miniaturas_.archivoDe(300000002)));
  int busquedas = 0;
  for (const auto& s : svc_->seen())
    busquedas += s.target.find("/v1/org/o1/devices?") == 0 && s.target.find("q=") != std::string::npos ? 1 : 0;
  EXPECT_EQ(busquedas, 1 + 2);  // "pc-0", then one per removed ID
}

}  // namespace
}  // namespace varko::app
