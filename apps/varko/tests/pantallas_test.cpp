// The app's screens drawn offscreen with the software renderer into
// <build>/apps/varko/pictures, checked by sampled pixels and by the items
// that tests find by their keys.
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QFontMetricsF>
#include <QFontDatabase>
#include <QJsonArray>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "acceso.hpp"
#include "equipos.hpp"
#include "http_falso.hpp"
#include "pantalla.hpp"

namespace varko::app {
namespace {

QColor px(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

TEST(Fuentes, TheFourFamiliesAreRegistered) {
  const auto familias = QFontDatabase::families();
  for (const char* f : {"Plus Jakarta Sans", "Inter", "JetBrains Mono", "Material Icons"})
    EXPECT_TRUE(familias.contains(QString::fromLatin1(f))) << f;
}

TEST(Fuentes, EveryIconNameDrawsAsOneGlyph) {
  QFont f(QStringLiteral("Material Icons"));
  f.setPixelSize(24);
  const QFontMetricsF m(f);
  for (const char* nombre : {"mail_outline", "lock_outline", "visibility", "visibility_off", "error_outline",
                             "verified_user", "sensors", "devices", "shield", "logout", "search", "refresh", "star",
                             "star_outline", "history", "wifi_tethering", "cloud_off", "dialpad", "sensors_off",
                             "search_off", "bookmark", "bookmark_add"}) {
    const double w = m.horizontalAdvance(QString::fromLatin1(nombre));
    EXPECT_GT(w, 18) << nombre;
    EXPECT_LT(w, 30) << nombre;
  }
}

TEST(Pantallas, Arranque) {
  Pantalla p("Arranque", nullptr, nullptr, 1040, 700);
  ASSERT_TRUE(p.ventana);
  auto img = p.foto(QStringLiteral("arranque"));
  EXPECT_EQ(px(img, 10, 10), QColor(Qt::white));
  ASSERT_NE(p.item(QStringLiteral("arranque-progreso")), nullptr);
}

struct AccesoPantalla : ::testing::Test {
  std::shared_ptr<HttpFalso> http = std::make_shared<HttpFalso>();
  Acceso acceso{std::make_shared<ApiClient>(QStringLiteral("https://api.example"), http),
                QStringLiteral("https://consola.example/"), [](const QUrl&) { return true; }};
};

TEST_F(AccesoPantalla, BrandPanelFrom860) {
  for (int ancho : {859, 860}) {
    Pantalla p("LoginScreen", "acceso", &acceso, ancho, 700);
    ASSERT_TRUE(p.ventana);
    auto img = p.foto(QStringLiteral("acceso-%1").arg(ancho));
    const bool conPanel = ancho >= 860;
    EXPECT_EQ(px(img, 10, 10), conPanel ? QColor(0xF1, 0xF3, 0xF5) : QColor(Qt::white)) << ancho;
    EXPECT_EQ(p.item(QStringLiteral("login-marca"))->isVisible(), conPanel);
  }
}

TEST_F(AccesoPantalla, ValidationAndErrorBanner) {
  Pantalla p("LoginScreen", "acceso", &acceso, 860, 700);
  ASSERT_TRUE(p.ventana);
  acceso.entrar(QStringLiteral("sin-arroba"), QString());
  p.foto(QStringLiteral("acceso-validacion"));
  EXPECT_EQ(http->enviadas, 0);
  acceso.entrar(QStringLiteral("ana@example.com"), QStringLiteral("mala"));
  p.foto(QStringLiteral("acceso-ocupado"));
  http->responder(0, 401, {{"error", "invalid_credentials"}});
  auto img = p.foto(QStringLiteral("acceso-error"));
  auto* banner = p.item(QStringLiteral("login-error"));
  ASSERT_NE(banner, nullptr);
  EXPECT_TRUE(banner->isVisible());
  const QPointF en = banner->mapToScene(QPointF(-10, 2));
  EXPECT_EQ(px(img, static_cast<int>(en.x()), static_cast<int>(en.y())), QColor(0xFE, 0xF2, 0xF2));
}

struct EquiposPantalla : ::testing::Test {
  std::shared_ptr<HttpFalso> http = std::make_shared<HttpFalso>();
  EstadoEquipos estado{std::make_shared<ApiClient>(QStringLiteral("https://api.example"), http),
                       SecretBytes(std::string_view("t")), QStringLiteral("org"), QStringLiteral("ana@example.com"),
                       SecretBytes(std::string_view("c")),
                       [](std::chrono::milliseconds, std::function<void()>) { return std::function<void()>([] {}); }};

  void cargar(int cuantos, int total, bool cursor) {
    estado.cargar();
    QJsonArray l;
    for (int i = 0; i < cuantos; ++i) {
      l.push_back(QJsonObject{{"display_id", 482913000 + i * 7},
                              {"dev_id", QStringLiteral("d%1").arg(i)},
                              {"hostname", i == 1 ? QStringLiteral("<b>Portátil</b> de Ana") : QStringLiteral("PC de recepción %1").arg(i)},
                              {"platform", i % 2 ? "linux" : "windows"},
                              {"favorite", i == 0},
                              {"online", i % 3 != 2}});
    }
    QJsonObject o{{"devices", l}, {"total", total}};
    if (cursor) o.insert(QStringLiteral("next_cursor"), QStringLiteral("c"));
    http->responder(0, 200, o);
  }
};

TEST_F(EquiposPantalla, LayoutsAt879880And1180) {
  cargar(6, 120, true);
  for (int ancho : {879, 880, 1180}) {
    Pantalla p("EquiposScreen", "estado", &estado, ancho, 700, "seccion: \"dispositivos\"");
    ASSERT_TRUE(p.ventana);
    auto img = p.foto(QStringLiteral("equipos-%1").arg(ancho));
    const bool riel = ancho >= 880;
    EXPECT_EQ(p.item(QStringLiteral("riel"))->isVisible(), riel);
    EXPECT_EQ(p.item(QStringLiteral("cabecera-estrecha"))->isVisible(), !riel);
    EXPECT_EQ(px(img, 5, 300), riel ? QColor(0xF1, 0xF3, 0xF5) : QColor(0xF8, 0xF9, 0xFA)) << ancho;
    EXPECT_TRUE(p.item(QStringLiteral("equipos-cargar-mas"))->isVisible());
  }
}

TEST_F(EquiposPantalla, ConnectionPageColumns) {
  cargar(6, 6, false);
  // In the main window the page has 592 px or more for its content (880 less
  // the rail and the margins); the page alone shows the narrower steps too.
  const struct {
    int ancho;  // for the content: the page's width less its margins (56)
    int columnas;
    bool lado;  // the connect card beside this computer's block
  } casos[] = {{559, 1, false}, {560, 2, false}, {859, 2, false}, {860, 2, true}, {899, 2, true}, {900, 3, true}};
  for (const auto& c : casos) {
    Pantalla p("PaginaConexion", "estado", &estado, c.ancho + 56, 1100);
    ASSERT_TRUE(p.ventana);
    p.foto(QStringLiteral("conexion-%1").arg(c.ancho));
    auto* pagina = p.item(QStringLiteral("raiz"));
    ASSERT_NE(pagina, nullptr);
    EXPECT_EQ(qRound(pagina->property("ancho").toReal()), c.ancho);
    auto* a = p.item(QStringLiteral("frecuente-d0"));
    auto* b = p.item(QStringLiteral("frecuente-d1"));
    auto* d = p.item(QStringLiteral("frecuente-d2"));
    ASSERT_TRUE(a && b && d);
    const int columnas = b->y() != a->y() ? 1 : d->y() != a->y() ? 2 : 3;
    EXPECT_EQ(columnas, c.columnas) << c.ancho;
    auto* tarjeta = p.item(QStringLiteral("conexion-tarjeta"));
    ASSERT_NE(tarjeta, nullptr);
    EXPECT_EQ(tarjeta->mapToItem(pagina, QPointF(0, 0)).x() > a->mapToItem(pagina, QPointF(0, 0)).x() + 1, c.lado)
        << c.ancho;
  }
}

void pulsar(Pantalla& p, QQuickItem* i) {
  ASSERT_NE(i, nullptr);
  QTest::mouseClick(p.ventana.get(), Qt::LeftButton, {}, i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint());
}

// The recent sessions: no table until they are loaded, then its empty line,
// then one row per session with the icons each host allows.
TEST_F(EquiposPantalla, RecentAccessesTable) {
  const qint64 ahora = 1800000000;
  estado.usarReloj([&] { return QDateTime::fromSecsSinceEpoch(ahora); });
  cargar(3, 3, false);
  Pantalla p("EquiposScreen", "estado", &estado, 1240, 1300);
  ASSERT_TRUE(p.ventana);
  p.foto(QStringLiteral("conexion-sin-accesos"));
  auto* tabla = p.item(QStringLiteral("conexion-accesos"));
  ASSERT_NE(tabla, nullptr);
  EXPECT_FALSE(tabla->isVisible());

  auto cargarAccesos = [&](const QJsonArray& sesiones) {
    estado.cargarResumen();
    http->responder(0, 200, {});
    http->responder(0, 200, {{"sessions", sesiones}});
  };
  cargarAccesos({});
  http->responder(0, 200, {{"contacts", QJsonArray{}}});
  p.foto(QStringLiteral("conexion-accesos-vacio"));
  EXPECT_TRUE(tabla->isVisible());
  EXPECT_TRUE(p.item(QStringLiteral("conexion-accesos-vacio"))->isVisible());

  auto sesion = [&](const char* id, QJsonObject host, const char* email, const char* intent, const char* status,
                    int haceS, int duracion) {
    QJsonObject o{{"id", id},
                  {"viewer", QJsonObject{{"hostname", QStringLiteral("pc-de-%1").arg(QLatin1String(id))}}},
                  {"host", host},
                  {"intent", intent},
                  {"status", status},
                  {"created_at", QDateTime::fromSecsSinceEpoch(ahora - haceS, Qt::UTC).toString(Qt::ISODate)}};
    if (email) o.insert(QStringLiteral("user"), QJsonObject{{"email", email}});
    if (duracion >= 0) o.insert(QStringLiteral("duration_s"), duracion);
    return o;
  };
  cargarAccesos({sesion("propio", {{"hostname", "<b>Caja</b> 1"}, {"display_id", 482913000}, {"own", true}},
                        "ana@example.com", "control", "active", 300, 3720),
                 sesion("libreta", {{"alias", "Portátil de Marta"}, {"display_id", 555666777}}, "luis@example.com",
                        "view", "connecting", 7200, -1),
                 sesion("solo-id", {{"display_id", 123456789}}, nullptr, "file", "ended", 3 * 86400, 59),
                 sesion("sin-id", {{"hostname", "servidor-viejo"}}, nullptr, "wake", "failed", 30, -1)});
  // Until the address book comes, a host it holds may still be saved.
  p.foto(QStringLiteral("conexion-accesos-sin-libreta"));
  EXPECT_TRUE(p.item(QStringLiteral("acceso-guardar-libreta"))->isVisible());
  http->responder(0, 200, {{"contacts", QJsonArray{QJsonObject{{"display_id", 555666777}, {"name", "Marta"}}}}});
  p.foto(QStringLiteral("conexion-accesos"));

  struct Fila {
    const char* id;
    bool copiar, guardar;
    const char* lineaId;
    const char* modo;
    const char* cuando;
    const char* estadoTexto;
  };
  const Fila filas[] = {
      {"propio", true, false, "ID 482 913 000", "Control total", "hace 5 min · 1 h 2 min", "En curso"},
      {"libreta", true, false, "ID 555 666 777", "Sólo ver", "hace 2 h", "En curso"},
      {"solo-id", true, true, "", "Archivos", "hace 3 días · 59 s", "Terminada"},
      {"sin-id", false, false, "", "wake", "hace un momento", "Terminada"},
  };
  const auto lista = estado.accesosLista();
  ASSERT_EQ(lista.size(), 4);
  for (int i = 0; i < 4; ++i) {
    const auto& f = filas[i];
    const auto m = lista[i].toMap();
    const QString id = QString::fromLatin1(f.id);
    EXPECT_EQ(m.value(QStringLiteral("id")).toString(), id);
    EXPECT_EQ(m.value(QStringLiteral("lineaId")).toString(), QString::fromUtf8(f.lineaId)) << f.id;
    EXPECT_EQ(m.value(QStringLiteral("modo")).toString(), QString::fromUtf8(f.modo)) << f.id;
    EXPECT_EQ(m.value(QStringLiteral("cuando")).toString(), QString::fromUtf8(f.cuando)) << f.id;
    EXPECT_EQ(p.item(QStringLiteral("acceso-copiar-") + id)->isVisible(), f.copiar) << f.id;
    EXPECT_EQ(p.item(QStringLiteral("acceso-guardar-") + id)->isVisible(), f.guardar) << f.id;
    EXPECT_EQ(p.item(QStringLiteral("acceso-estado-") + id)->property("text").toString(), QString::fromUtf8(f.estadoTexto));
  }
  // Without an e-mail the viewer stands in its place.
  EXPECT_EQ(lista[2].toMap().value(QStringLiteral("email")).toString(), QString());
  EXPECT_EQ(lista[2].toMap().value(QStringLiteral("viewer")).toString(), QStringLiteral("pc-de-solo-id"));

  QSignalSpy avisos(&estado, &EstadoEquipos::aviso);
  pulsar(p, p.item(QStringLiteral("acceso-copiar-solo-id")));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("123456789"));
  ASSERT_EQ(avisos.size(), 1);
  EXPECT_EQ(avisos[0][0].toString(), QStringLiteral("ID 123 456 789 copiado"));
  pulsar(p, p.item(QStringLiteral("acceso-guardar-solo-id")));
  EXPECT_TRUE(estado.dialogoContacto()->abierto());
  EXPECT_EQ(estado.dialogoContacto()->id(), QStringLiteral("123 456 789"));
  EXPECT_TRUE(estado.dialogoContacto()->idBloqueado());
  p.foto(QStringLiteral("conexion-accesos-guardar"));
  EXPECT_TRUE(http->pendientes.empty());
}

// The strip's button leads to the security page.
TEST_F(EquiposPantalla, AccessStripGoesToSecurity) {
  cargar(1, 1, false);
  Pantalla p("EquiposScreen", "estado", &estado, 1180, 700);
  ASSERT_TRUE(p.ventana);
  p.foto(QStringLiteral("conexion-franja-sin-estado"));
  auto* raiz = p.item(QStringLiteral("raiz"));
  ASSERT_NE(raiz, nullptr);
  EXPECT_EQ(p.item(QStringLiteral("conexion-acceso"))->property("text").toString(),
            QStringLiteral("Acceso sin aprobación desactivado"));
  pulsar(p, p.item(QStringLiteral("conexion-seguridad")));
  EXPECT_EQ(raiz->property("seccion").toString(), QStringLiteral("seguridad"));
  EXPECT_TRUE(p.item(QStringLiteral("seccion-seguridad"))->isVisible());
}

TEST_F(EquiposPantalla, TableWidths) {
  cargar(6, 6, false);
  // The narrow layout gives the table the window less 32 px, the wide one
  // less the rail and 56 px.
  for (int tabla : {639, 640, 760, 860}) {
    const bool ancha = tabla + 32 >= 880;
    Pantalla p("EquiposScreen", "estado", &estado, ancha ? tabla + 232 + 56 : tabla + 32, 600,
               "seccion: \"dispositivos\"");
    ASSERT_TRUE(p.ventana);
    p.foto(QStringLiteral("tabla-%1").arg(tabla));
    EXPECT_EQ(p.item(QStringLiteral("equipos-tabla"))->width(), tabla);
    EXPECT_FALSE(p.item(QStringLiteral("equipos-cargar-mas"))->isVisible());
  }
}

TEST_F(EquiposPantalla, EmptyAndErrorStates) {
  Pantalla p("EquiposScreen", "estado", &estado, 1180, 700, "seccion: \"dispositivos\"");
  ASSERT_TRUE(p.ventana);
  struct Caso {
    const char* nombre;
    const char* vista;
    const char* busqueda;
  };
  const Caso casos[] = {{"vacio-todos", "todos", ""},       {"vacio-favoritos", "favoritos", ""},
                        {"vacio-recientes", "recientes", ""}, {"vacio-en-linea", "enLinea", ""},
                        {"vacio-busqueda", "todos", "zzz"},   {"vacio-id", "todos", "123456789"}};
  for (const auto& c : casos) {
    estado.ponerVistaTexto(QString::fromLatin1(c.vista));
    estado.alBuscar(QString::fromLatin1(c.busqueda));
    estado.cargar();
    while (!http->pendientes.empty()) http->responder(0, 200, {{"devices", QJsonArray{}}, {"total", 0}});
    p.foto(QString::fromLatin1(c.nombre));
    EXPECT_TRUE(p.item(QStringLiteral("equipos-mensaje"))->isVisible()) << c.nombre;
  }
  estado.cargar();
  http->fallar(0);
  p.foto(QStringLiteral("error-red"));
  EXPECT_TRUE(p.item(QStringLiteral("equipos-reintentar"))->isVisible());
  estado.cargar();
  http->responder(0, 403, {{"error", "role_forbidden"}});
  p.foto(QStringLiteral("error-servicio"));
}

}  // namespace
}  // namespace varko::app
