// The REST client over a fake HTTP client: requests as built, answers as
// decoded, refusals as ApiError.
#include "varko/app/api_client.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace varko::app {
namespace {

struct Falso : ClienteHttp {
  std::vector<PeticionHttp> vistas;
  std::deque<Result<RespuestaHttp, FalloHttp>> respuestas;
  void send(PeticionHttp p, AlResponder r) override {
    vistas.push_back(p);
    auto res = std::move(respuestas.front());
    respuestas.pop_front();
    if (res) res->peticion = std::move(p);
    r(std::move(res));
  }
};

RespuestaHttp resp(int status, QByteArray body, QByteArray contentType = "application/json") {
  RespuestaHttp r;
  r.status = status;
  if (!contentType.isEmpty()) r.cabeceras.push_back({"Content-Type", contentType});
  r.cuerpo = std::move(body);
  return r;
}

class ApiClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Falso> http = std::make_shared<Falso>();
  ApiClient api{QStringLiteral("https://api.example.test"), http};
  SecretBytes token{std::string_view("tk")};

  template <class T>
  Result<T, ApiError> una(std::function<void(AlTerminar<T>)> llamar) {
    std::optional<Result<T, ApiError>> out;
    llamar([&](Result<T, ApiError> r) { out.emplace(std::move(r)); });
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  Result<Nada, ApiError> editar(std::optional<QString> alias) {
    return una<Nada>([&](auto h) {
      api.editarEquipo(token, "o1", "d1", alias, std::nullopt, QStringLiteral("pc"), std::move(h));
    });
  }
};

TEST_F(ApiClientTest, AnswersByStatusAndBody) {
  struct C {
    int status;
    QByteArray body;
    QByteArray type;
    bool ok;
    const char* mensaje;
    std::optional<QString> codigo;
    ApiError::Tipo tipo;
  };
  using T = ApiError::Tipo;
  const C casos[] = {
      {204, "", "", true, "", std::nullopt, T::servicio},
      {200, "{}", "application/json; charset=UTF-8", true, "", std::nullopt, T::servicio},
      {409, R"({"error":"alias_taken"})", "application/json", false, "Ya hay otro equipo con ese nombre",
       QStringLiteral("alias_taken"), T::servicio},
      {500, "", "", false, "Error del servidor (500)", std::nullopt, T::servicio},
      {401, R"({"error":"invalid_token"})", "application/json", false, "Error del servidor (401)",
       QStringLiteral("invalid_token"), T::servicio},
      {400, R"({"error":"invalid_display_id"})", "application/json", false, "El ID tiene que ser de nueve dígitos",
       QStringLiteral("invalid_display_id"), T::servicio},
      // Not an object, not JSON, not UTF-8: a format failure whatever the status.
      {200, "[]", "application/json", false, nullptr, std::nullopt, T::formato},
      {500, "<html>", "text/html", false, nullptr, std::nullopt, T::formato},
      {200, "{\"a\":\"\xC3\"}", "application/json", false, nullptr, std::nullopt, T::formato},
  };
  for (const auto& c : casos) {
    http->respuestas.push_back(resp(c.status, c.body, c.type));
    auto r = editar(std::nullopt);
    ASSERT_EQ(r.ok(), c.ok) << c.body.constData();
    if (c.ok) continue;
    EXPECT_EQ(r.error().tipo, c.tipo) << c.body.constData();
    if (c.mensaje != nullptr) EXPECT_EQ(r.error().mensaje.toStdString(), c.mensaje);
    EXPECT_EQ(r.error().codigo, c.codigo);
    if (c.tipo == T::servicio) EXPECT_EQ(r.error().status, c.status);
  }
}

TEST_F(ApiClientTest, DecodesByCharsetStrictUtf8WithoutOne) {
  // "é" in Latin-1 is not UTF-8: refused without a charset, read with one.
  http->respuestas.push_back(resp(200, "{\"orgs\":[{\"id\":\"\xE9\"}]}", "application/json"));
  EXPECT_FALSE(una<QString>([&](auto h) { api.primeraOrg(token, std::move(h)); }));
  http->respuestas.push_back(resp(200, "{\"orgs\":[{\"id\":\"\xE9\"}]}", "application/json; charset=ISO-8859-1"));
  auto r = una<QString>([&](auto h) { api.primeraOrg(token, std::move(h)); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, QStringLiteral("é"));
  http->respuestas.push_back(resp(200, R"({"orgs":[]})"));
  r = una<QString>([&](auto h) { api.primeraOrg(token, std::move(h)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje, QStringLiteral("La cuenta no tiene organizaciones"));
}

TEST_F(ApiClientTest, BuildsRequests) {
  http->respuestas.push_back(resp(204, ""));
  ASSERT_TRUE(editar(QStringLiteral("Caja ñ")));
  const auto& p = http->vistas.at(0);
  EXPECT_EQ(p.metodo, "PATCH");
  EXPECT_EQ(p.url.toString(QUrl::FullyEncoded), QStringLiteral("https://api.example.test/v1/org/o1/devices/d1"));
  EXPECT_EQ(*p.cuerpo, QByteArray(R"({"alias":"Caja ñ","icon":"pc","color":null})"));
  EXPECT_EQ(p.cabeceras, (Cabeceras{{"Authorization", "Bearer tk"}, {"Content-Type", "application/json"}}));

  // Queries by view and search text.
  struct V {
    VistaEquipos vista;
    const char* busqueda;
    std::optional<QString> cursor;
    const char* query;
  };
  const V vistas[] = {
      {VistaEquipos::todos, "  abc  ", std::nullopt, "limit=40&q=abc&sort=relevance"},
      {VistaEquipos::favoritos, "   ", QStringLiteral("c/2"), "limit=40&cursor=c%2F2&favorite=true&sort=relevance"},
      {VistaEquipos::recientes, "", std::nullopt, "limit=40&recent=true"},
      {VistaEquipos::enLinea, "a&b=c", std::nullopt, "limit=40&q=a%26b%3Dc&status=online&sort=name"},
  };
  for (const auto& v : vistas) {
    http->vistas.clear();
    http->respuestas.push_back(resp(200, R"({"devices":[]})"));
    ASSERT_TRUE(una<PaginaEquipos>([&](auto h) {
      api.equipos(token, "o1", v.cursor, std::nullopt, QString::fromUtf8(v.busqueda), v.vista, std::move(h));
    }));
    EXPECT_EQ(http->vistas.at(0).url.query(QUrl::FullyEncoded).toStdString(), v.query);
  }

  // Identifiers are one path segment each, percent-encoded; empty ones are refused unsent.
  http->vistas.clear();
  http->respuestas.push_back(resp(204, ""));
  ASSERT_TRUE(una<Nada>([&](auto h) { api.marcarFavorito(token, "o/1?x", "d 1", false, std::move(h)); }));
  EXPECT_EQ(http->vistas.at(0).metodo, "DELETE");
  EXPECT_EQ(http->vistas.at(0).url.toString(QUrl::FullyEncoded),
            QStringLiteral("https://api.example.test/v1/org/o%2F1%3Fx/devices/d%201/favorite"));
  EXPECT_FALSE(una<Nada>([&](auto h) { api.marcarFavorito(token, "o1", "", true, std::move(h)); }));
  EXPECT_FALSE(una<Libreta>([&](auto h) { api.libreta(token, "", std::move(h)); }));
  EXPECT_EQ(http->vistas.size(), 1u);
}

TEST_F(ApiClientTest, TransportFailurePassesThrough) {
  http->respuestas.push_back(err(FalloHttp{QStringLiteral("sin respuesta del servidor (timeout)"), QUrl()}));
  auto r = una<ResumenFlota>([&](auto h) { api.resumen(token, "o1", std::move(h)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, ApiError::Tipo::transporte);
  EXPECT_EQ(r.error().mensaje, QStringLiteral("sin respuesta del servidor (timeout)"));
}

}  // namespace
}  // namespace varko::app
