// The REST client straight to the service stand-in over HTTPS: its
// organisation routes answer every call with its model, and a server whose
// key is not pinned gets no byte of the request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QEventLoop>
#include <QTimer>

#include <filesystem>

#include "varko/app/api_client.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/service/service.hpp"

namespace varko::app {
namespace {

class ApiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("varko-app-api-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    svc_ = service::Service::start(rt_.executor(), service::Service::Options{dir_, std::nullopt});
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(svc_->ca_file().string()));
    svc_->with_state([](service::State& s) {
      for (int i = 0; i < 45; ++i) {
        service::Device d;
        d.dev_id = "d" + std::to_string(i);
        d.display_id = 200000000 + static_cast<std::uint64_t>(i);
        d.org = "o1";
        d.platform = i % 2 == 0 ? "linux" : "macOS";
        d.hostname = "pc-" + std::to_string(i);
        d.online = i < 3;
        s.devices[d.dev_id] = d;
      }
      s.devices["d1"].alias = "Caja";
      s.org_sessions["o1"] = {R"({"id":"s1","created_at":"2026-01-02T03:04:05Z","status":"active",
          "viewer":{"hostname":"mesa"},"host":{"display_id":200000001,"own":true},"duration_s":61})"};
    });
    auto pins = tls::parse_pins(svc_->pin());
    ASSERT_TRUE(pins);
    api_ = std::make_unique<ApiClient>(QString::fromStdString(svc_->api_url()),
                                       std::make_shared<ClienteHttps>(*pins));
  }
  void TearDown() override {
    if (api_) api_->cerrar();
    api_.reset();
    rt_.block_on(svc_->stop());
    svc_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Runs the GUI loop until the call answers (10 s at most).
  template <class T>
  Result<T, ApiError> una(const std::function<void(AlTerminar<T>)>& llamar) {
    std::optional<Result<T, ApiError>> out;
    QEventLoop loop;
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    llamar([&](Result<T, ApiError> r) {
      out.emplace(std::move(r));
      loop.quit();
    });
    if (!out) loop.exec();
    if (!out) return err(ApiError{ApiError::Tipo::transporte, QStringLiteral("sin respuesta"), {}, {}});
    return std::move(*out);
  }
  SecretBytes entrar() {
    auto t = una<SecretBytes>([&](auto h) {
      api_->login(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("clave-ana")), std::move(h));
    });
    EXPECT_TRUE(t) << (t ? "" : t.error().mensaje.toStdString());
    return t ? std::move(*t) : SecretBytes();
  }

  rt::Runtime rt_{2};
  std::filesystem::path dir_;
  std::unique_ptr<service::Service> svc_;
  std::unique_ptr<ApiClient> api_;
};

TEST_F(ApiServiceTest, EveryCallAnswersItsModel) {
  auto bad = una<SecretBytes>([&](auto h) {
    api_->login(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("otra")), std::move(h));
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().mensaje, QStringLiteral("Correo o contraseña incorrectos"));
  EXPECT_EQ(bad.error().status, 401);

  const SecretBytes token = entrar();
  auto org = una<QString>([&](auto h) { api_->primeraOrg(token, std::move(h)); });
  ASSERT_TRUE(org);
  EXPECT_EQ(*org, QStringLiteral("o1"));

  // Two pages through the cursor.
  auto p1 = una<PaginaEquipos>([&](auto h) {
    api_->equipos(token, *org, std::nullopt, std::nullopt, QString(), VistaEquipos::todos, std::move(h));
  });
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->equipos.size(), 40);
  EXPECT_EQ(p1->total, 45);
  ASSERT_TRUE(p1->nextCursor);
  auto p2 = una<PaginaEquipos>([&](auto h) {
    api_->equipos(token, *org, p1->nextCursor, std::nullopt, QString(), VistaEquipos::todos, std::move(h));
  });
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->equipos.size(), 5);
  EXPECT_FALSE(p2->nextCursor);
  auto online = una<PaginaEquipos>([&](auto h) {
    api_->equipos(token, *org, std::nullopt, QStringLiteral("linux"), QString(), VistaEquipos::enLinea, std::move(h));
  });
  ASSERT_TRUE(online);
  ASSERT_EQ(online->equipos.size(), 2);  // d0 and d2
  EXPECT_EQ(online->equipos[0].nombre, QStringLiteral("pc-0"));

  // A non-ASCII alias arrives intact; another device's alias is refused.
  const QString alias = QStringLiteral("Equipo de Begoña ☕");
  ASSERT_TRUE(una<Nada>([&](auto h) {
    api_->editarEquipo(token, *org, "d5", alias, QStringLiteral("azul"), std::nullopt, std::move(h));
  }));
  auto taken = una<Nada>([&](auto h) {
    api_->editarEquipo(token, *org, "d6", QStringLiteral("caja"), std::nullopt, std::nullopt, std::move(h));
  });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().mensaje, QStringLiteral("Ya hay otro equipo con ese nombre"));
  EXPECT_EQ(taken.error().codigo, QStringLiteral("alias_taken"));
  EXPECT_EQ(taken.error().status, 409);
  ASSERT_TRUE(una<Nada>([&](auto h) { api_->marcarFavorito(token, *org, "d5", true, std::move(h)); }));
  auto favs = una<PaginaEquipos>([&](auto h) {
    api_->equipos(token, *org, std::nullopt, std::nullopt, QStringLiteral("  Begoña "), VistaEquipos::favoritos,
                  std::move(h));
  });
  ASSERT_TRUE(favs);
  ASSERT_EQ(favs->equipos.size(), 1);
  EXPECT_EQ(favs->equipos[0].alias, alias);
  EXPECT_EQ(favs->equipos[0].color, QStringLiteral("azul"));
  EXPECT_TRUE(favs->equipos[0].favorite);
  svc_->with_state([&](service::State& s) { EXPECT_EQ(s.devices["d5"].alias, alias.toStdString()); });

  // The address book: put, rename, list, remove.
  ASSERT_TRUE(una<Nada>([&](auto h) { api_->guardarContacto(token, *org, 123456789, "Casa", std::move(h)); }));
  ASSERT_TRUE(una<Nada>([&](auto h) { api_->guardarContacto(token, *org, 987654321, "Taller", std::move(h)); }));
  ASSERT_TRUE(una<Nada>([&](auto h) { api_->guardarContacto(token, *org, 123456789, "Casa 2", std::move(h)); }));
  auto libro = una<Libreta>([&](auto h) { api_->libreta(token, *org, std::move(h)); });
  ASSERT_TRUE(libro);
  EXPECT_EQ(libro->contactos, (QList<Contacto>{{123456789, "Casa 2"}, {987654321, "Taller"}}));
  auto corto = una<Nada>([&](auto h) { api_->guardarContacto(token, *org, 12345, "x", std::move(h)); });
  ASSERT_FALSE(corto);
  EXPECT_EQ(corto.error().mensaje, QStringLiteral("El ID tiene que ser de nueve dígitos"));
  ASSERT_TRUE(una<Nada>([&](auto h) { api_->quitarContacto(token, *org, 123456789, std::move(h)); }));
  libro = una<Libreta>([&](auto h) { api_->libreta(token, *org, std::move(h)); });
  ASSERT_TRUE(libro);
  EXPECT_EQ(libro->contactos.size(), 1);

  auto resumen = una<ResumenFlota>([&](auto h) { api_->resumen(token, *org, std::move(h)); });
  ASSERT_TRUE(resumen);
  EXPECT_EQ(*resumen, (ResumenFlota{45, 3, 0, 1}));
  auto accesos = una<QList<AccesoReciente>>([&](auto h) { api_->accesos(token, *org, std::move(h)); });
  ASSERT_TRUE(accesos);
  ASSERT_EQ(accesos->size(), 1);
  EXPECT_EQ(accesos->at(0).viewer, QStringLiteral("mesa"));
  EXPECT_EQ(accesos->at(0).duracion(), QStringLiteral("1 min"));

  // An organisation id with "/" and "?" stays one encoded segment.
  auto raro = una<ResumenFlota>([&](auto h) { api_->resumen(token, QStringLiteral("o/1?x"), std::move(h)); });
  ASSERT_FALSE(raro);
  EXPECT_EQ(svc_->seen().back().target, "/v1/org/o%2F1%3Fx/summary");
  auto sesiones = svc_->seen();
  EXPECT_EQ(sesiones[sesiones.size() - 2].target, "/v1/org/o1/sessions?limit=10");
}

TEST_F(ApiServiceTest, UnpinnedKeyGetsNoRequest) {
  auto otro = tls::parse_pins("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  ASSERT_TRUE(otro);
  ApiClient sinPin(QString::fromStdString(svc_->api_url()), std::make_shared<ClienteHttps>(*otro));
  auto r = una<SecretBytes>([&](auto h) {
    sinPin.login(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("clave-ana")), std::move(h));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, ApiError::Tipo::transporte);
  EXPECT_TRUE(svc_->seen().empty());
  EXPECT_EQ(svc_->server().requests(), 0u);
  // The same service with its pin takes the request.
  entrar();
  EXPECT_EQ(svc_->seen().size(), 1u);
}

}  // namespace
}  // namespace varko::app
