#include "acceso.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "http_falso.hpp"

namespace varko::app {
namespace {

TEST(EnlaceDeConsola, BuildsTheSectionLinkOrNone) {
  struct Row {
    const char* consola;
    const char* seccion;
    const char* want;  // nullptr: no link
  };
  const Row rows[] = {
      {"https://consola.example/app", "registro", "https://consola.example/app/#/registro"},
      {"  https://consola.example/app/  ", "olvide", "https://consola.example/app/#/olvide"},
      {"https://consola.example", "registro", "https://consola.example/#/registro"},
      {"https://consola.example:8443/x?a=1", "olvide", "https://consola.example:8443/x/?a=1#/olvide"},
      {"http://127.0.0.1:5173", "registro", "http://127.0.0.1:5173/#/registro"},
      {"http://localhost/c", "registro", "http://localhost/c/#/registro"},
      {"http://consola.example", "registro", nullptr},
      {"ftp://consola.example", "registro", nullptr},
      {"", "registro", nullptr},
      {"consola", "registro", nullptr},
  };
  for (const auto& r : rows) {
    const auto got = enlaceDeConsola(QString::fromUtf8(r.consola), QString::fromUtf8(r.seccion));
    if (r.want == nullptr) {
      EXPECT_FALSE(got) << r.consola;
    } else {
      ASSERT_TRUE(got) << r.consola;
      EXPECT_EQ(got->toString().toStdString(), r.want) << r.consola;
    }
  }
}

TEST(AbrirEnNavegador, OpensOnlyWebLinks) {
  EXPECT_FALSE(abrirEnNavegador(QUrl(QStringLiteral("file:///etc/passwd"))));
  EXPECT_FALSE(abrirEnNavegador(QUrl(QStringLiteral("javascript:alert(1)"))));
}

struct AccesoFixture : ::testing::Test {
  std::shared_ptr<HttpFalso> http = std::make_shared<HttpFalso>();
  std::vector<QUrl> abiertos;
  bool abre = true;
  Acceso acceso{std::make_shared<ApiClient>(QStringLiteral("https://api.example"), http),
                QStringLiteral("https://consola.example/app"), [this](const QUrl& u) {
                  abiertos.push_back(u);
                  return abre;
                }};
};

TEST_F(AccesoFixture, ChecksTheFormOnlyOnSubmitAndSendsNothingWhenItFails) {
  EXPECT_EQ(acceso.errorCorreo(), QString());
  acceso.entrar(QStringLiteral("sin-arroba"), QString());
  EXPECT_EQ(acceso.errorCorreo(), QStringLiteral("Correo no válido"));
  EXPECT_EQ(acceso.errorContrasena(), QStringLiteral("Escribe tu contraseña"));
  EXPECT_EQ(http->enviadas, 0);
  EXPECT_FALSE(acceso.ocupado());
}

TEST_F(AccesoFixture, SignsInWithTheTrimmedMailAndThePasswordAsTyped) {
  QSignalSpy entrado(&acceso, &Acceso::entrado);
  acceso.entrar(QStringLiteral("  ana@example.com "), QStringLiteral(" clave con espacios "));
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_TRUE(acceso.ocupado());
  const auto cuerpo = QJsonDocument::fromJson(*http->pendientes[0].peticion.cuerpo).object();
  EXPECT_EQ(cuerpo.value(QStringLiteral("email")).toString(), QStringLiteral("ana@example.com"));
  EXPECT_EQ(cuerpo.value(QStringLiteral("password")).toString(), QStringLiteral(" clave con espacios "));
  http->responder(0, 200, {{"access_token", "tok"}});
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->ruta(0), QStringLiteral("/v1/orgs"));
  EXPECT_EQ(http->autorizacion(0), QByteArray("Bearer tok"));
  http->responder(0, 200, {{"orgs", QJsonArray{QJsonObject{{"id", "org-1"}}}}});
  EXPECT_EQ(entrado.count(), 1);
  EXPECT_FALSE(acceso.ocupado());
  auto e = acceso.tomarEntrada();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->org, QStringLiteral("org-1"));
  EXPECT_EQ(e->email, QStringLiteral("ana@example.com"));
  EXPECT_EQ(e->token.view(), "tok");
  EXPECT_EQ(e->password.view(), " clave con espacios ");
}

TEST_F(AccesoFixture, ShowsTheServiceMessageOrANetworkOne) {
  acceso.entrar(QStringLiteral("ana@example.com"), QStringLiteral("x"));
  http->responder(0, 401, {{"error", "invalid_credentials"}});
  EXPECT_EQ(acceso.error(), QStringLiteral("Correo o contraseña incorrectos"));
  EXPECT_FALSE(acceso.ocupado());
  acceso.entrar(QStringLiteral("ana@example.com"), QStringLiteral("x"));
  EXPECT_EQ(acceso.error(), QString());
  http->fallar(0);
  EXPECT_EQ(acceso.error(), QStringLiteral("No se pudo conectar con el servidor"));
}

TEST_F(AccesoFixture, ABrowserThatDoesNotStartShowsTheLinkToType) {
  acceso.abrirConsola(QStringLiteral("registro"));
  ASSERT_EQ(abiertos.size(), 1u);
  EXPECT_EQ(abiertos[0].toString(), QStringLiteral("https://consola.example/app/#/registro"));
  EXPECT_EQ(acceso.error(), QString());
  abre = false;
  acceso.abrirConsola(QStringLiteral("olvide"));
  EXPECT_EQ(acceso.error(),
            QStringLiteral("No se pudo abrir el navegador. Entra a https://consola.example/app/#/olvide"));
}

}  // namespace
}  // namespace varko::app
