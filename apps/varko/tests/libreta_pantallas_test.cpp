// The address book, the device detail with the indicators and the two
// dialogs, drawn offscreen into <build>/apps/varko/pictures.
#include <QBuffer>
#include <QFontMetricsF>
#include <QImage>
#include <QJsonArray>
#include <QQuickItem>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "equipo_estilo.hpp"
#include "equipos.hpp"
#include "http_falso.hpp"
#include "pantalla.hpp"

namespace varko::app {
namespace {

// Colours through JPEG come back a step or two off.
bool cerca(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 4 && std::abs(a.green() - b.green()) <= 4 && std::abs(a.blue() - b.blue()) <= 4;
}

QColor en(const QImage& img, QQuickItem* item, QPointF p) {
  const QPointF s = item->mapToScene(p);
  return img.pixelColor(static_cast<int>(s.x()), static_cast<int>(s.y()));
}

TEST(Fuentes, EveryIconOfTheDeviceViewsDrawsAsOneGlyph) {
  QFont f(QStringLiteral("Material Icons"));
  f.setPixelSize(24);
  const QFontMetricsF m(f);
  QStringList nombres{QStringLiteral("key"),          QStringLiteral("cast_connected"), QStringLiteral("content_copy"),
                      QStringLiteral("edit"),         QStringLiteral("bookmark_border"), QStringLiteral("more_horiz"),
                      QStringLiteral("add"),          QStringLiteral("close"),          QStringLiteral("error_outline"),
                      QStringLiteral("computer"),     QStringLiteral("phone_android"),  QStringLiteral("phone_iphone")};
  for (const auto& v : estilo::opcionesDeIcono()) nombres << v.toMap().value(QStringLiteral("glifo")).toString();
  for (const auto& n : nombres) {
    const double w = m.horizontalAdvance(n);
    EXPECT_GT(w, 18) << n.toStdString();
    EXPECT_LT(w, 30) << n.toStdString();
  }
}

struct LibretaPantalla : ::testing::Test {
  std::shared_ptr<HttpFalso> http = std::make_shared<HttpFalso>();
  QTemporaryDir dir;
  Miniaturas miniaturas{dir.path()};
  EstadoEquipos estado{std::make_shared<ApiClient>(QStringLiteral("https://api.example"), http),
                       SecretBytes(std::string_view("t")), QStringLiteral("org"), QStringLiteral("ana@example.com"),
                       SecretBytes(std::string_view("c")),
                       [](std::chrono::milliseconds, std::function<void()>) { return std::function<void()>([] {}); }};

  void SetUp() override {
    Pantalla::carpetaDeMiniaturas = dir.path();
    // A picture for the first entry, a file that is no picture for the second.
    QImage img(320, 180, QImage::Format_RGB32);
    img.fill(QColor(0x25, 0x63, 0xEB));
    miniaturas.guardar(482913007, [&] {
      QByteArray b;
      QBuffer buf(&b);
      img.save(&buf, "JPEG");
      return b;
    }());
    miniaturas.guardar(222333444, QByteArray("no es un jpeg"));
    miniaturas.esperarTrabajo();
    QCoreApplication::processEvents();
    estado.usarMiniaturas(&miniaturas);
    estado.usarReloj([] { return QDateTime::fromSecsSinceEpoch(1800000000); });
  }
  void TearDown() override {
    Pantalla::carpetaDeMiniaturas.clear();
    // The pictures' textures go with a deferred delete once their window has.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void cargar(int cuantos) {
    estado.cargar();
    QJsonArray l;
    const char* colores[] = {"orange", "teal", "blue", nullptr, "purple", "beige"};
    const char* iconos[] = {"pos", "laptop", nullptr, "server", "tv", nullptr};
    for (int i = 0; i < cuantos; ++i) {
      QJsonObject o{{"display_id", 482913000 + i * 7},
                    {"dev_id", QStringLiteral("d%1").arg(i)},
                    {"hostname", QStringLiteral("pc-recepcion-%1").arg(i)},
                    {"platform", i % 3 == 0 ? "windows" : i % 3 == 1 ? "macos" : "linux"},
                    {"favorite", i == 0},
                    {"online", i % 3 != 2}};
      if (colores[i % 6]) o.insert(QStringLiteral("color"), colores[i % 6]);
      if (iconos[i % 6]) o.insert(QStringLiteral("icon"), iconos[i % 6]);
      if (i == 0) o.insert(QStringLiteral("alias"), QStringLiteral("Caja 1 <b>tienda</b>"));
      if (i % 2 == 0)
        o.insert(QStringLiteral("last_connected_at"),
                 QDateTime::fromSecsSinceEpoch(1800000000 - 3600 * (i + 1) * 9, Qt::UTC).toString(Qt::ISODate));
      l.push_back(o);
    }
    http->responder(0, 200, {{"devices", l}, {"total", 120}, {"next_cursor", "c"}});
  }
  void cargarLibreta(int cuantos) {
    estado.cargarLibreta();
    QJsonArray a;
    const char* nombres[] = {"Portátil de Marta", "PC de recepción", "<i>Caja</i> de la tienda de la calle Mayor, al fondo",
                             "Servidor de copias", "Mamá"};
    const qint64 ids[] = {482913007, 222333444, 555666777, 987654321, 120000034};
    for (int i = 0; i < cuantos; ++i) a.push_back(QJsonObject{{"display_id", ids[i]}, {"name", QString::fromUtf8(nombres[i])}});
    http->responder(0, 200, {{"contacts", a}});
  }
  void cargarResumen() {
    estado.cargarResumen();
    http->responder(0, 200, {{"devices", QJsonObject{{"total", 120}, {"online", 37}}},
                             {"unattended", QJsonObject{{"current", 12}}}});
    http->responder(0, 200, {{"sessions", QJsonArray{}}});
    http->responder(0, 200, {{"contacts", QJsonArray{}}});
  }
};

TEST_F(LibretaPantalla, OneTwoAndThreeColumns) {
  cargarLibreta(5);
  for (int ancho : {520, 560, 899, 900}) {
    Pantalla p("SeccionLibreta", nullptr, &estado, ancho, 900, "contactos: modeloDePrueba.libreta");
    ASSERT_TRUE(p.ventana);
    QTest::qWait(50);  // the thumbnails load on a thread of their own
    auto img = p.foto(QStringLiteral("libreta-%1").arg(ancho));
    const int columnas = ancho >= 900 ? 3 : ancho >= 560 ? 2 : 1;
    auto* a = p.item(QStringLiteral("contacto-482913007"));
    auto* b = p.item(QStringLiteral("contacto-222333444"));
    auto* c = p.item(QStringLiteral("contacto-555666777"));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(b->y() == a->y(), columnas >= 2) << ancho;
    EXPECT_EQ(c->y() == a->y(), columnas == 3) << ancho;
    EXPECT_DOUBLE_EQ(a->width(), (ancho - (columnas - 1) * 16.0) / columnas);
    // The picture of the first, the grey area of the undecodable second.
    auto* m = p.item(QStringLiteral("contacto-miniatura-482913007"));
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->isVisible());
    EXPECT_TRUE(cerca(en(img, a, QPointF(a->width() / 2, 40)), QColor(0x25, 0x63, 0xEB))) << ancho;
    EXPECT_EQ(en(img, b, QPointF(b->width() / 2, 40)), QColor(0xF1, 0xF3, 0xF5));
    EXPECT_FALSE(p.item(QStringLiteral("contacto-miniatura-222333444"))->isVisible());
  }
}

TEST_F(LibretaPantalla, InTheDevicesSectionAndEmpty) {
  cargar(6);
  cargarLibreta(0);
  estado.ponerVerLibreta(true);
  {
    Pantalla p("EquiposScreen", "estado", &estado, 1180, 700, "seccion: \"dispositivos\"");
    ASSERT_TRUE(p.ventana);
    p.foto(QStringLiteral("libreta-vacia"));
    auto* vacia = Pantalla::buscar(p.item(QStringLiteral("equipos-libreta")), QStringLiteral("libreta-vacia"));
    ASSERT_NE(vacia, nullptr);
    EXPECT_TRUE(vacia->isVisible());
    EXPECT_FALSE(p.item(QStringLiteral("equipos-tabla"))->isVisible());
  }
  cargarLibreta(5);
  Pantalla p("EquiposScreen", "estado", &estado, 1240, 760, "seccion: \"dispositivos\"");
  ASSERT_TRUE(p.ventana);
  QTest::qWait(50);
  p.foto(QStringLiteral("libreta-dispositivos"));
  EXPECT_TRUE(p.item(QStringLiteral("vista-libreta"))->isVisible());
  EXPECT_FALSE(p.item(QStringLiteral("equipos-busqueda"))->isVisible());
  // Choosing a view leaves the address book.
  QTest::mouseClick(p.ventana.get(), Qt::LeftButton, {},
                    p.item(QStringLiteral("vista-favoritos"))->mapToScene(QPointF(10, 10)).toPoint());
  EXPECT_FALSE(estado.verLibreta());
  EXPECT_EQ(estado.vistaTexto(), QStringLiteral("favoritos"));
}

TEST_F(LibretaPantalla, OnTheConnectionPageWithTheBookmarksOfTheFrequentDevices) {
  cargar(6);
  estado.cargarLibreta();
  http->responder(0, 200, {{"contacts", QJsonArray{QJsonObject{{"display_id", 482913007}, {"name", "Portátil de Marta"}}}}});
  Pantalla p("EquiposScreen", "estado", &estado, 1240, 1100);
  ASSERT_TRUE(p.ventana);
  QTest::qWait(50);
  p.foto(QStringLiteral("conexion-libreta"));
  ASSERT_TRUE(p.item(QStringLiteral("conexion-libreta"))->isVisible());
  // The last session's picture tops the card of the device it was taken of.
  auto* foto = p.item(QStringLiteral("frecuente-miniatura-d1"));
  ASSERT_NE(foto, nullptr);
  EXPECT_TRUE(foto->isVisible());
  EXPECT_DOUBLE_EQ(foto->parentItem()->height(), std::round(foto->parentItem()->width() * 9 / 16));
  EXPECT_FALSE(p.item(QStringLiteral("frecuente-miniatura-d0"))->parentItem()->isVisible());
  auto* guardado = p.item(QStringLiteral("libreta-frecuente-d1"));
  auto* libre = p.item(QStringLiteral("libreta-frecuente-d0"));
  ASSERT_TRUE(guardado && libre);
  EXPECT_EQ(guardado->property("consejo").toString(), QStringLiteral("Quitar de la libreta"));
  EXPECT_EQ(libre->property("consejo").toString(), QStringLiteral("Guardar en la libreta"));
  QTest::mouseClick(p.ventana.get(), Qt::LeftButton, {}, libre->mapToScene(QPointF(16, 16)).toPoint());
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->pendientes[0].peticion.metodo, QByteArray("PUT"));
  EXPECT_EQ(http->ruta(0), QStringLiteral("/v1/org/org/contacts/482913000"));
  EXPECT_TRUE(estado.pestanas()->sesiones().isEmpty());  // the card's own action did not run
}

TEST_F(LibretaPantalla, ASessionTabOffersSavingAnUnknownDevice) {
  cargar(1);
  cargarLibreta(1);  // 482913007
  Pantalla p("EquiposScreen", "estado", &estado, 1180, 700);
  ASSERT_TRUE(p.ventana);
  estado.pestanas()->abrir(QStringLiteral("Equipo 555 666 777"), 555666777);
  QCoreApplication::processEvents();
  auto* guardar = p.item(QStringLiteral("sesion-guardar"));
  ASSERT_NE(guardar, nullptr);
  EXPECT_TRUE(guardar->isVisible());
  QTest::mouseClick(p.ventana.get(), Qt::LeftButton, {}, guardar->mapToScene(QPointF(10, 10)).toPoint());
  ASSERT_TRUE(estado.dialogoContacto()->abierto());
  EXPECT_TRUE(estado.dialogoContacto()->idBloqueado());
  EXPECT_EQ(estado.dialogoContacto()->titulo(), QStringLiteral("Guardar en la libreta"));
  estado.dialogoContacto()->ponerNombre(QStringLiteral("Luis"));
  estado.dialogoContacto()->guardar();
  http->responder(0, 204, {});
  http->responder(0, 200, {{"contacts", QJsonArray{QJsonObject{{"display_id", 555666777}, {"name", "Luis"}}}}});
  // Saved: the offer goes.
  EXPECT_FALSE(guardar->isVisible());
}

TEST_F(LibretaPantalla, EntryDialogNewAndRename) {
  cargarLibreta(2);
  Pantalla p("EquiposScreen", "estado", &estado, 1180, 700);
  ASSERT_TRUE(p.ventana);
  estado.guardarEnLibreta();
  auto img = p.foto(QStringLiteral("libreta-dialogo-nuevo"));
  auto* guardar = p.item(QStringLiteral("contacto-guardar"));
  ASSERT_NE(guardar, nullptr);
  EXPECT_EQ(en(img, guardar, QPointF(4, guardar->height() / 2)), QColor(0xE9, 0xEC, 0xEF));
  EXPECT_TRUE(p.item(QStringLiteral("contacto-id"))->hasActiveFocus());
  estado.dialogoContacto()->ponerId(QStringLiteral("123-456.789"));
  estado.dialogoContacto()->ponerNombre(QStringLiteral("PC de recepción"));
  img = p.foto(QStringLiteral("libreta-dialogo-lleno"));
  EXPECT_EQ(en(img, guardar, QPointF(4, guardar->height() / 2)), QColor(0xD6, 0x3D, 0x00));
  estado.dialogoContacto()->cancelar();
  estado.guardarEnLibreta(222333444, QStringLiteral("PC de recepción"));
  img = p.foto(QStringLiteral("libreta-dialogo-renombrar"));
  auto* id = p.item(QStringLiteral("contacto-id"));
  EXPECT_FALSE(id->isEnabled());
  EXPECT_EQ(en(img, id, QPointF(id->width() - 6, id->height() / 2)), QColor(0xF1, 0xF3, 0xF5));
  EXPECT_TRUE(p.item(QStringLiteral("contacto-nombre"))->hasActiveFocus());
  EXPECT_EQ(p.item(QStringLiteral("contacto-titulo"))->property("text").toString(), QStringLiteral("Cambiar el nombre"));
}

TEST_F(LibretaPantalla, DetailPanelAndIndicators) {
  cargar(6);
  cargarResumen();
  estado.ponerSeleccionado(QStringLiteral("d0"));
  for (int ancho : {1179, 1280}) {
    Pantalla p("EquiposScreen", "estado", &estado, ancho, 760, "seccion: \"dispositivos\"");
    ASSERT_TRUE(p.ventana);
    auto img = p.foto(QStringLiteral("detalle-%1").arg(ancho));
    auto* detalle = p.item(QStringLiteral("equipos-detalle"));
    ASSERT_NE(detalle, nullptr);
    EXPECT_EQ(detalle->isVisible(), ancho >= 1180);
    EXPECT_TRUE(p.item(QStringLiteral("equipos-indicadores"))->isVisible());
    EXPECT_EQ(p.item(QStringLiteral("indicador-valor-sesiones"))->property("text").toString(), QStringLiteral("—"));
    if (ancho < 1180) continue;
    EXPECT_EQ(detalle->x(), ancho - 232 - 336);
    // The selected row: the pale background and the bar on its left.
    auto* fila = p.item(QStringLiteral("equipo-d0"));
    ASSERT_NE(fila, nullptr);
    EXPECT_EQ(en(img, fila, QPointF(1, 20)), QColor(0xFA, 0x54, 0x1C));
    EXPECT_EQ(en(img, fila, QPointF(200, 4)), QColor(0xFF, 0xF2, 0xED));
  }
  // An offline device: the disabled button's text.
  estado.ponerSeleccionado(QStringLiteral("d2"));
  Pantalla p("EquiposScreen", "estado", &estado, 1280, 760, "seccion: \"dispositivos\"");
  p.foto(QStringLiteral("detalle-desconectado"));
  auto* conectar = p.item(QStringLiteral("detalle-conectar"));
  EXPECT_FALSE(conectar->isEnabled());
  EXPECT_EQ(conectar->property("text").toString(), QStringLiteral("Equipo desconectado"));
  QTest::mouseClick(p.ventana.get(), Qt::LeftButton, {},
                    p.item(QStringLiteral("detalle-cerrar"))->mapToScene(QPointF(16, 16)).toPoint());
  EXPECT_EQ(estado.seleccionado(), QString());
}

TEST_F(LibretaPantalla, PlatformFilterMenu) {
  cargar(6);
  Pantalla p("EquiposScreen", "estado", &estado, 1180, 760, "seccion: \"dispositivos\"");
  ASSERT_TRUE(p.ventana);
  auto* filtro = p.item(QStringLiteral("equipos-plataforma"));
  ASSERT_NE(filtro, nullptr);
  QTest::mouseClick(p.ventana.get(), Qt::LeftButton, {}, filtro->mapToScene(QPointF(10, 10)).toPoint());
  p.foto(QStringLiteral("plataforma-menu"));
  auto* opcion = p.item(QStringLiteral("plataforma-linux"));
  ASSERT_NE(opcion, nullptr);
  EXPECT_EQ(opcion->height(), 38);
  QTest::mouseClick(p.ventana.get(), Qt::LeftButton, {}, opcion->mapToScene(QPointF(60, 19)).toPoint());
  EXPECT_EQ(estado.plataformaTexto(), QStringLiteral("linux"));
  ASSERT_EQ(http->pendientes.size(), 1u);
  http->responder(0, 200, {{"devices", QJsonArray{}}, {"total", 0}});
  auto img = p.foto(QStringLiteral("plataforma-linux"));
  EXPECT_EQ(en(img, filtro, QPointF(filtro->width() / 2, 0.5)), QColor(0xD6, 0x3D, 0x00));
}

TEST_F(LibretaPantalla, EditDialogIdleSavingAndFailed) {
  cargar(6);
  Pantalla p("EquiposScreen", "estado", &estado, 1180, 760, "seccion: \"dispositivos\"");
  ASSERT_TRUE(p.ventana);
  estado.editar(0);
  p.foto(QStringLiteral("editar"));
  EXPECT_TRUE(p.item(QStringLiteral("editar-nombre"))->hasActiveFocus());
  EXPECT_EQ(p.item(QStringLiteral("editar-contador"))->property("text").toString(), QStringLiteral("20/64"));
  estado.edicion()->elegirIcono(QStringLiteral("store"));
  estado.edicion()->elegirColor(QStringLiteral("green"));
  estado.edicion()->guardar();
  p.foto(QStringLiteral("editar-guardando"));
  EXPECT_FALSE(p.item(QStringLiteral("editar-cancelar"))->isEnabled());
  EXPECT_EQ(p.item(QStringLiteral("editar-guardar"))->property("text").toString(), QStringLiteral("Guardando…"));
  http->responder(0, 409, {{"error", "alias_taken"}});
  auto img = p.foto(QStringLiteral("editar-error"));
  auto* error = p.item(QStringLiteral("editar-error"));
  ASSERT_TRUE(error->isVisible());
  EXPECT_EQ(en(img, error, QPointF(error->width() - 4, 4)), QColor(0xFE, 0xF2, 0xF2));
  EXPECT_TRUE(p.item(QStringLiteral("editar-guardar"))->isEnabled());
  // The row's edit button opens it for that device.
  estado.edicion()->cerrar();
  EXPECT_FALSE(p.item(QStringLiteral("editar-dialogo"))->isVisible());
}

}  // namespace
}  // namespace varko::app
