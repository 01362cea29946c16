#include "equipos.hpp"

#include <QJsonArray>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "http_falso.hpp"

namespace varko::app {
namespace {

using namespace std::chrono_literals;

// One-shot timers on a clock the test moves.
struct RelojFalso {
  struct Tarea {
    std::chrono::milliseconds cuando;
    std::function<void()> hacer;
    std::shared_ptr<bool> vigente;
  };
  std::chrono::milliseconds ahora{0};
  std::vector<Tarea> tareas;

  Programador programador() {
    return [this](std::chrono::milliseconds ms, std::function<void()> hacer) -> std::function<void()> {
      auto vigente = std::make_shared<bool>(true);
      tareas.push_back({ahora + ms, std::move(hacer), vigente});
      return [vigente] { *vigente = false; };
    };
  }
  void avanzar(std::chrono::milliseconds d) {
    ahora += d;
    for (std::size_t i = 0; i < tareas.size();) {
      if (tareas[i].cuando <= ahora) {
        auto t = std::move(tareas[i]);
        tareas.erase(tareas.begin() + static_cast<std::ptrdiff_t>(i));
        if (*t.vigente) t.hacer();
      } else {
        ++i;
      }
    }
  }
  std::size_t vigentes() const {
    std::size_t n = 0;
    for (const auto& t : tareas) n += *t.vigente ? 1 : 0;
    return n;
  }
};

QJsonObject pagina(int desde, int cuantos, int total, std::optional<QString> cursor) {
  QJsonArray l;
  for (int i = desde; i < desde + cuantos; ++i) {
    l.push_back(QJsonObject{{"display_id", 100000000 + i},
                            {"dev_id", QStringLiteral("d%1").arg(i)},
                            {"hostname", QStringLiteral("equipo-%1").arg(i)},
                            {"platform", "linux"},
                            {"online", true}});
  }
  QJsonObject o{{"devices", l}, {"total", total}};
  if (cursor) o.insert(QStringLiteral("next_cursor"), *cursor);
  return o;
}

struct EquiposFixture : ::testing::Test {
  std::shared_ptr<HttpFalso> http = std::make_shared<HttpFalso>();
  RelojFalso reloj;
  std::unique_ptr<EstadoEquipos> estado;

  void crear(const char* password) {
    estado = std::make_unique<EstadoEquipos>(std::make_shared<ApiClient>(QStringLiteral("https://api.example"), http),
                                             SecretBytes(std::string_view("viejo")), QStringLiteral("org-1"),
                                             QStringLiteral("ana@example.com"),
                                             SecretBytes(std::string_view(password)), reloj.programador());
  }
  void SetUp() override { crear("clave"); }
};

TEST_F(EquiposFixture, PagesThroughTheCursorAndStopsOnTheLastPage) {
  estado->cargar();
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->consulta(0, QStringLiteral("cursor")), QString());
  estado->cargarMas();  // no next page while the first one loads
  EXPECT_EQ(http->pendientes.size(), 1u);
  http->responder(0, 200, pagina(0, 40, 80, QStringLiteral("c2")));
  EXPECT_EQ(estado->lista().size(), 40);
  EXPECT_TRUE(estado->hayMas());
  estado->alDesplazar(500);  // far from the end: nothing
  EXPECT_TRUE(http->pendientes.empty());
  estado->alDesplazar(299);
  estado->alDesplazar(10);  // one next page at a time
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->consulta(0, QStringLiteral("cursor")), QStringLiteral("c2"));
  http->responder(0, 200, pagina(40, 40, 80, std::nullopt));
  EXPECT_EQ(estado->lista().size(), 80);
  EXPECT_FALSE(estado->hayMas());
  estado->alDesplazar(0);
  EXPECT_TRUE(http->pendientes.empty());
}

TEST_F(EquiposFixture, AFailedNextPageKeepsTheListAndTheCursor) {
  QSignalSpy avisos(estado.get(), &EstadoEquipos::aviso);
  estado->cargar();
  http->responder(0, 200, pagina(0, 40, 80, QStringLiteral("c2")));
  estado->cargarMas();
  http->fallar(0);
  ASSERT_EQ(avisos.count(), 1);
  EXPECT_EQ(avisos[0][0].toString(), QStringLiteral("No se pudieron cargar más equipos"));
  EXPECT_EQ(estado->lista().size(), 40);
  EXPECT_FALSE(estado->cargandoMas());
  estado->cargarMas();
  EXPECT_EQ(http->consulta(0, QStringLiteral("cursor")), QStringLiteral("c2"));
}

TEST_F(EquiposFixture, FiveQuickKeystrokesMakeOneRequestAfterTheLast) {
  const QString letras[] = {"e", "eq", "equ", "equi", "equip"};
  for (const auto& t : letras) {
    estado->alBuscar(t);
    reloj.avanzar(100ms);
  }
  EXPECT_EQ(http->enviadas, 0);
  EXPECT_EQ(reloj.vigentes(), 1u);
  reloj.avanzar(199ms);
  EXPECT_EQ(http->enviadas, 0);
  reloj.avanzar(1ms);
  ASSERT_EQ(http->enviadas, 1);
  EXPECT_EQ(http->consulta(0, QStringLiteral("q")), QStringLiteral("equip"));
  EXPECT_EQ(estado->busqueda(), QStringLiteral("equip"));
}

TEST_F(EquiposFixture, AnOlderFirstPageIsDroppedAndItsFailureToo) {
  estado->cargar();
  estado->alBuscar(QStringLiteral("b"));
  reloj.avanzar(300ms);
  ASSERT_EQ(http->pendientes.size(), 2u);
  http->responder(1, 200, pagina(0, 2, 2, std::nullopt));  // the newer search
  http->responder(0, 200, pagina(10, 5, 5, std::nullopt));  // the older one, late
  ASSERT_EQ(estado->lista().size(), 2);
  EXPECT_EQ(estado->lista()[0].devId, QStringLiteral("d0"));
  estado->cargar();
  estado->cargar();
  http->fallar(0);
  EXPECT_EQ(estado->error(), QString());
  EXPECT_TRUE(estado->cargando());
  http->responder(0, 401, {{"error", "forbidden"}});
  // Without dropping the old page: a failure keeps the list.
  ASSERT_EQ(http->pendientes.size(), 1u);  // the re-login
}

TEST_F(EquiposFixture, ThreeExpiredRequestsShareOneReLoginAndRetryOnce) {
  estado->cargar();
  estado->cargar();
  estado->cargar();
  ASSERT_EQ(http->pendientes.size(), 3u);
  for (int i = 0; i < 3; ++i) http->responder(0, 401, {{"error", "unauthorized"}});
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->ruta(0), QStringLiteral("/v1/auth/login"));
  http->responder(0, 200, {{"access_token", "nuevo"}});
  ASSERT_EQ(http->pendientes.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http->autorizacion(static_cast<std::size_t>(i)), QByteArray("Bearer nuevo"));
  // A second 401 on a retry is the answer: no third attempt, no new login.
  http->responder(0, 401, {{"error", "unauthorized"}});
  http->responder(0, 401, {{"error", "unauthorized"}});
  EXPECT_EQ(http->pendientes.size(), 1u);
  http->responder(0, 200, pagina(0, 3, 3, std::nullopt));
  EXPECT_EQ(estado->lista().size(), 3);
  EXPECT_EQ(http->enviadas, 3 + 1 + 3);
}

TEST_F(EquiposFixture, AFailedReLoginFailsEveryWaitingRequest) {
  estado->cargar();
  http->responder(0, 401, {{"error", "unauthorized"}});
  http->responder(0, 401, {{"error", "invalid_credentials"}});
  EXPECT_EQ(estado->error(), QStringLiteral("Correo o contraseña incorrectos"));
  estado->cargar();  // the next 401 tries a new login
  http->responder(0, 401, {{"error", "unauthorized"}});
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->ruta(0), QStringLiteral("/v1/auth/login"));
}

TEST_F(EquiposFixture, A401WithoutAPasswordEndsTheSession) {
  crear("");
  QSignalSpy terminada(estado.get(), &EstadoEquipos::sesionTerminada);
  estado->cargar();
  http->responder(0, 401, {{"error", "unauthorized"}});
  EXPECT_EQ(terminada.count(), 1);
  EXPECT_EQ(estado->error(), QStringLiteral("La sesión terminó. Entra de nuevo."));
  EXPECT_TRUE(http->pendientes.empty());
}

TEST_F(EquiposFixture, AFailedFavouriteRollsBackOnlyTheMarkAndTheStarWaitsMeanwhile) {
  QSignalSpy avisos(estado.get(), &EstadoEquipos::aviso);
  estado->cargar();
  http->responder(0, 200, pagina(0, 2, 2, std::nullopt));
  estado->alternarFavorito(0);
  EXPECT_TRUE(estado->lista()[0].favorite);
  estado->alternarFavorito(0);  // a second press while the first is under way
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_TRUE(estado->lista()[0].favorite);
  EXPECT_EQ(http->ruta(0), QStringLiteral("/v1/org/org-1/devices/d0/favorite"));
  // Meanwhile a reload brings the device with another name.
  estado->cargar();
  auto nueva = pagina(0, 2, 2, std::nullopt);
  auto lista = nueva[QStringLiteral("devices")].toArray();
  auto d0 = lista[0].toObject();
  d0[QStringLiteral("alias")] = QStringLiteral("Recepción");
  d0[QStringLiteral("favorite")] = true;
  lista[0] = d0;
  nueva[QStringLiteral("devices")] = lista;
  http->responder(1, 200, nueva);
  http->responder(0, 500, {{"error", "internal"}});
  ASSERT_EQ(avisos.count(), 1);
  EXPECT_FALSE(estado->lista()[0].favorite);
  EXPECT_EQ(estado->lista()[0].nombre, QStringLiteral("Recepción"));
  estado->alternarFavorito(0);  // free again
  EXPECT_EQ(http->pendientes.size(), 1u);
}

TEST_F(EquiposFixture, APageAskedForBeforeAFavouriteLandedKeepsTheNewMark) {
  auto conFavorito = [](QJsonObject p) {
    auto l = p[QStringLiteral("devices")].toArray();
    auto d0 = l[0].toObject();
    d0[QStringLiteral("favorite")] = true;
    l[0] = d0;
    p[QStringLiteral("devices")] = l;
    return p;
  };
  estado->cargar();
  http->responder(0, 200, pagina(0, 2, 2, std::nullopt));
  // Answered while the change travels.
  estado->alternarFavorito(0);
  estado->cargar();
  http->responder(1, 200, pagina(0, 2, 2, std::nullopt));
  EXPECT_TRUE(estado->lista()[0].favorite);
  http->responder(0, 204, {});
  // Asked for before the service took the change, answered after.
  estado->alternarFavorito(0);
  EXPECT_FALSE(estado->lista()[0].favorite);
  estado->cargar();
  http->responder(0, 204, {});
  http->responder(0, 200, conFavorito(pagina(0, 2, 2, std::nullopt)));
  EXPECT_FALSE(estado->lista()[0].favorite);
  // Asked for after: the page says what the service keeps.
  estado->cargar();
  http->responder(0, 200, conFavorito(pagina(0, 2, 2, std::nullopt)));
  EXPECT_TRUE(estado->lista()[0].favorite);
}

TEST_F(EquiposFixture, ConnectActionsOpenTabsNamedByDeviceBookOrId) {
  estado->cargar();
  http->responder(0, 200, pagina(0, 2, 2, std::nullopt));
  estado->alBuscar(QStringLiteral("123 456 789"));
  estado->conectarPorId();
  estado->conectarRapido(100000001);
  estado->ponerLibreta(Libreta{{Contacto{222333444, QStringLiteral("Recepción")}}});
  estado->conectarRapido(222333444);
  estado->conectarRapido(555666777);
  estado->conectarRapido(123456789);  // already open: focused, not doubled
  const auto p = estado->pestanas()->sesiones();
  ASSERT_EQ(p.size(), 4);
  EXPECT_EQ(p[0]->nombre(), QStringLiteral("Equipo 123456789"));
  EXPECT_EQ(p[1]->nombre(), QStringLiteral("equipo-1"));
  EXPECT_EQ(p[2]->nombre(), QStringLiteral("Recepción"));
  EXPECT_EQ(p[3]->nombre(), QStringLiteral("Equipo 555 666 777"));
  EXPECT_EQ(p[3]->destino(), QStringLiteral("555666777"));
  EXPECT_EQ(estado->pestanas()->actual(), p[0]);
}

TEST_F(EquiposFixture, ClosingATabOrComingHomeReloadsButOpeningDoesNot) {
  estado->cargar();
  http->responder(0, 200, pagina(0, 1, 1, std::nullopt));
  estado->conectarRapido(100000000);
  estado->conectarRapido(100000005);
  EXPECT_TRUE(http->pendientes.empty());
  // Each reload asks for the devices and the summary.
  estado->pestanas()->enfocar(nullptr);
  ASSERT_EQ(http->pendientes.size(), 2u);
  EXPECT_EQ(http->ruta(0), QStringLiteral("/v1/org/org-1/devices"));
  EXPECT_EQ(http->ruta(1), QStringLiteral("/v1/org/org-1/summary"));
  estado->pestanas()->cerrar(estado->pestanas()->en(0));
  EXPECT_EQ(http->pendientes.size(), 4u);
}

}  // namespace
}  // namespace varko::app
