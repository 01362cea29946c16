// The bridge's HTTP client over a function that answers at once: what it
// passes on and how it turns the sidecar's answers into responses.
#include <gtest/gtest.h>

#include "varko/app/api_client.hpp"
#include "varko/app/session_bridge.hpp"

namespace varko::app {
namespace {

struct Llamada {
  QString metodo, ruta;
  std::optional<QString> cuerpo;
};

TEST(ClienteDelPuente, PassesPathQueryAndBodyAndMapsAnswers) {
  std::vector<Llamada> vistas;
  RespuestaDelPuente siguiente;
  ClienteDelPuente cliente([&](const QString& m, const QString& r, const std::optional<QString>& c,
                               std::function<void(RespuestaDelPuente)> responder) {
    vistas.push_back({m, r, c});
    responder(siguiente);
  });
  std::optional<Result<RespuestaHttp, FalloHttp>> r;
  auto guardar = [&](Result<RespuestaHttp, FalloHttp> x) { r.emplace(std::move(x)); };

  // Scheme, host and headers stay behind; path and query go on.
  siguiente = {200, QStringLiteral("{\"a\":\"ñ\"}"), std::nullopt};
  cliente.send({"PATCH", QUrl(QStringLiteral("http://otro.example:9/v1/org/o%3F1/devices?limit=40&q=a%20b")),
                {{"Authorization", "Bearer x"}}, QByteArray("{\"alias\":\"ñ\"}")},
               guardar);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(vistas.back().metodo, QStringLiteral("PATCH"));
  EXPECT_EQ(vistas.back().ruta, QStringLiteral("/v1/org/o%3F1/devices?limit=40&q=a%20b"));
  EXPECT_EQ(vistas.back().cuerpo, QStringLiteral("{\"alias\":\"ñ\"}"));
  EXPECT_EQ((*r)->status, 200);
  EXPECT_EQ((*r)->cuerpo, QStringLiteral("{\"a\":\"ñ\"}").toUtf8());
  EXPECT_EQ((*r)->cabecera("content-type"), QByteArray("application/json; charset=utf-8"));

  struct C {
    RespuestaDelPuente respuesta;
    bool ok;
    int status;
    QByteArray cuerpo;
    const char* fallo;
  };
  const C casos[] = {
      {{std::nullopt, std::nullopt, std::nullopt}, true, 502, "", nullptr},
      {{204, std::nullopt, std::nullopt}, true, 204, "", nullptr},
      {{std::nullopt, std::nullopt, QStringLiteral("login_required")}, true, 401, R"({"error":"invalid_token"})",
       nullptr},
      {{std::nullopt, std::nullopt, QStringLiteral("network")}, false, 0, "", "sin respuesta del servidor (network)"},
  };
  for (const auto& c : casos) {
    siguiente = c.respuesta;
    r.reset();
    cliente.send({"GET", QUrl(QStringLiteral("https://h/v1/orgs")), {}, std::nullopt}, guardar);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->ok(), c.ok);
    EXPECT_EQ(vistas.back().ruta, QStringLiteral("/v1/orgs"));
    EXPECT_FALSE(vistas.back().cuerpo);
    if (c.ok) {
      EXPECT_EQ((*r)->status, c.status);
      EXPECT_EQ((*r)->cuerpo, c.cuerpo);
    } else {
      EXPECT_EQ(r->error().mensaje.toStdString(), c.fallo);
    }
  }
}

}  // namespace
}  // namespace varko::app
