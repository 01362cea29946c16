// The address book, the summary, the device detail and editing on the main
// window's state, and the style helpers they show through.
#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "equipo_estilo.hpp"
#include "equipos.hpp"
#include "http_falso.hpp"
#include "proveedor_de_miniaturas.hpp"

namespace varko::app {
namespace {

TEST(Estilo, HaceByWholeUnits) {
  const QDateTime ahora = QDateTime::fromSecsSinceEpoch(1800000000);
  struct Caso {
    qint64 antes;
    const char* texto;
  };
  const Caso casos[] = {{-30, "hace un momento"},         {59, "hace un momento"},
                        {60, "hace 1 min"},               {59 * 60, "hace 59 min"},
                        {3600, "hace 1 h"},               {23 * 3600 + 59 * 60, "hace 23 h"},
                        {24 * 3600, "ayer"},              {47 * 3600, "ayer"},
                        {48 * 3600, "hace 2 días"},       {29 * 86400, "hace 29 días"}};
  for (const auto& c : casos)
    EXPECT_EQ(estilo::hace(ahora.addSecs(-c.antes), ahora), QString::fromUtf8(c.texto)) << c.antes;
  const QDateTime hace30 = ahora.addDays(-30);
  const QDate d = hace30.toLocalTime().date();
  EXPECT_EQ(estilo::hace(hace30, ahora), QStringLiteral("%1/%2/%3").arg(d.day()).arg(d.month()).arg(d.year()));
}

TEST(Estilo, PlatformsColoursIconsAndCharacterLimits) {
  EXPECT_EQ(estilo::nombrePlataforma(QStringLiteral("MACOS")), QStringLiteral("macOS"));
  EXPECT_EQ(estilo::nombrePlataforma(QStringLiteral("Haiku")), QStringLiteral("Haiku"));
  EXPECT_EQ(estilo::nombrePlataforma(QString()), QString());
  EXPECT_EQ(estilo::iconoPlataforma(QStringLiteral("Haiku")), QStringLiteral("devices"));
  EXPECT_EQ(estilo::iconoPlataforma(QStringLiteral("linux")), QStringLiteral("computer"));
  EXPECT_EQ(estilo::colorDe(QStringLiteral("teal")), QStringLiteral("#0F766E"));
  EXPECT_FALSE(estilo::colorDe(QStringLiteral("beige")));
  EXPECT_EQ(estilo::iconoDeAvatar(QStringLiteral("windows"), QStringLiteral("pos")), QStringLiteral("point_of_sale"));
  EXPECT_EQ(estilo::iconoDeAvatar(QStringLiteral("windows"), QStringLiteral("nave")), QStringLiteral("desktop_windows"));
  // A flag is one character of two code points each of two UTF-16 units.
  const QString bandera = QStringLiteral("🇪🇸");
  EXPECT_EQ(estilo::caracteres(bandera.repeated(3)), 3);
  EXPECT_EQ(estilo::limitar(bandera.repeated(65), 64), bandera.repeated(64));
  EXPECT_EQ(estilo::limitar(QStringLiteral("abc"), 3), QStringLiteral("abc"));
}

TEST(DialogoContacto, SaveFollowsTheFields) {
  DialogoContacto d;
  std::optional<DatosDeContacto> dado;
  int cerrado = 0;
  d.abrir(std::nullopt, std::nullopt, [&](std::optional<DatosDeContacto> x) {
    ++cerrado;
    dado = x;
  });
  EXPECT_EQ(d.titulo(), QStringLiteral("Guardar en la libreta"));
  EXPECT_FALSE(d.idBloqueado());
  struct Caso {
    const char* id;
    const char* nombre;
    bool vale;
  };
  const Caso casos[] = {{"12345678", "Ana", false},   {"012345678", "Ana", false}, {"123456789", "   ", false},
                        {"123-456.789", "Ana", true}, {"123 456 789", " Ana ", true}};
  for (const auto& c : casos) {
    d.ponerId(QString::fromLatin1(c.id));
    d.ponerNombre(QString::fromLatin1(c.nombre));
    EXPECT_EQ(d.puedeGuardar(), c.vale) << c.id << " / " << c.nombre;
  }
  d.ponerNombre(QString(65, QLatin1Char('x')));
  EXPECT_EQ(d.nombre().size(), 64);
  d.ponerNombre(QStringLiteral("  Mesa 2 "));
  d.guardar();
  ASSERT_EQ(cerrado, 1);
  ASSERT_TRUE(dado);
  EXPECT_EQ(dado->displayId, 123456789);
  EXPECT_EQ(dado->nombre, QStringLiteral("Mesa 2"));
  EXPECT_FALSE(d.abierto());

  // Renaming: the ID is locked and the title says so; cancelling gives nothing.
  d.abrir(222333444, QStringLiteral("Recepción"), [&](std::optional<DatosDeContacto> x) {
    ++cerrado;
    dado = x;
  });
  EXPECT_EQ(d.titulo(), QStringLiteral("Cambiar el nombre"));
  EXPECT_TRUE(d.idBloqueado());
  EXPECT_EQ(d.id(), QStringLiteral("222 333 444"));
  d.ponerId(QStringLiteral("999999999"));
  EXPECT_EQ(d.id(), QStringLiteral("222 333 444"));
  d.cancelar();
  EXPECT_EQ(cerrado, 2);
  EXPECT_FALSE(dado);
}

QJsonObject dispositivo(int i, std::optional<QString> alias = std::nullopt) {
  QJsonObject o{{"display_id", 100000000 + i},
                {"dev_id", QStringLiteral("d%1").arg(i)},
                {"hostname", QStringLiteral("equipo-%1").arg(i)},
                {"platform", "linux"},
                {"online", true}};
  if (alias) o.insert(QStringLiteral("alias"), *alias);
  return o;
}

QJsonObject libretaJson(std::initializer_list<std::pair<qint64, const char*>> l) {
  QJsonArray a;
  for (const auto& [id, n] : l) a.push_back(QJsonObject{{"display_id", id}, {"name", QString::fromUtf8(n)}});
  return {{"contacts", a}};
}

struct LibretaFixture : ::testing::Test {
  std::shared_ptr<HttpFalso> http = std::make_shared<HttpFalso>();
  QTemporaryDir dir;
  Miniaturas miniaturas{dir.path() + QStringLiteral("/miniaturas")};
  EstadoEquipos estado{std::make_shared<ApiClient>(QStringLiteral("https://api.example"), http),
                       SecretBytes(std::string_view("t")), QStringLiteral("org-1"), QStringLiteral("ana@example.com"),
                       SecretBytes(std::string_view("c")),
                       [](std::chrono::milliseconds, std::function<void()>) { return std::function<void()>([] {}); }};
  QSignalSpy avisos{&estado, &EstadoEquipos::aviso};

  void SetUp() override { estado.usarMiniaturas(&miniaturas); }
  void cargarEquipos(std::initializer_list<int> ids) {
    estado.cargar();
    QJsonArray l;
    for (int i : ids) l.push_back(dispositivo(i));
    http->responder(0, 200, {{"devices", l}, {"total", static_cast<int>(l.size())}});
  }
  void cargarLibreta(std::initializer_list<std::pair<qint64, const char*>> l) {
    estado.cargarLibreta();
    http->responder(0, 200, libretaJson(l));
  }
  QString ultimoAviso() const { return avisos.isEmpty() ? QString() : avisos.last().at(0).toString(); }
  QJsonObject cuerpo(std::size_t i) const {
    return QJsonDocument::fromJson(http->pendientes.at(i).peticion.cuerpo.value_or(QByteArray())).object();
  }
  bool hayMiniatura(qint64 id) {
    miniaturas.esperarTrabajo();
    QCoreApplication::processEvents();
    return miniaturas.de(id).has_value();
  }
  void ponerMiniatura(qint64 id) {
    miniaturas.guardar(id, QByteArray("\xFF\xD8\xFF", 3));
    ASSERT_TRUE(hayMiniatura(id));
  }
};

TEST_F(LibretaFixture, OnlyTheNewestLoadIsAppliedAndAFailureKeepsTheBook) {
  EXPECT_FALSE(estado.hayLibreta());
  estado.cargarLibreta();
  estado.cargarLibreta();
  ASSERT_EQ(http->pendientes.size(), 2u);
  EXPECT_EQ(http->ruta(0), QStringLiteral("/v1/org/org-1/contacts"));
  http->responder(1, 200, libretaJson({{222333444, "Nueva"}}));
  http->responder(0, 200, libretaJson({{111222333, "Vieja"}}));  // older, later
  ASSERT_TRUE(estado.hayLibreta());
  ASSERT_EQ(estado.libretaActual()->contactos.size(), 1);
  EXPECT_EQ(estado.libretaActual()->contactos[0].name, QStringLiteral("Nueva"));
  estado.cargarLibreta();
  http->fallar(0);
  EXPECT_EQ(estado.libretaLista().size(), 1);
  EXPECT_TRUE(avisos.isEmpty());
}

TEST_F(LibretaFixture, SavingAsksThenSavesRenamesTabsAndReloads) {
  estado.pestanas()->abrir(QStringLiteral("Equipo 222 333 444"), 222333444);
  estado.guardarEnLibreta(222333444, QStringLiteral("Vieja"));
  auto* d = estado.dialogoContacto();
  ASSERT_TRUE(d->abierto());
  EXPECT_TRUE(d->idBloqueado());
  d->ponerNombre(QStringLiteral(" Recepción "));
  d->guardar();
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->pendientes[0].peticion.metodo, QByteArray("PUT"));
  EXPECT_EQ(http->ruta(0), QStringLiteral("/v1/org/org-1/contacts/222333444"));
  EXPECT_EQ(cuerpo(0).value(QStringLiteral("name")).toString(), QStringLiteral("Recepción"));
  http->responder(0, 204, {});
  EXPECT_EQ(ultimoAviso(), QStringLiteral("«Recepción» guardado en la libreta"));
  EXPECT_EQ(estado.pestanas()->en(0)->nombre(), QStringLiteral("Recepción"));
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->ruta(0), QStringLiteral("/v1/org/org-1/contacts"));
  http->responder(0, 200, libretaJson({{222333444, "Recepción"}}));

  // The service's refusal, and no answer at all: a notice, no reload.
  estado.guardarEnLibreta();
  d->ponerId(QStringLiteral("555666777"));
  d->ponerNombre(QStringLiteral("Mesa"));
  d->guardar();
  http->responder(0, 400, {{"error", "invalid_name"}});
  EXPECT_NE(ultimoAviso(), QStringLiteral("No se pudo guardar en la libreta"));
  EXPECT_FALSE(ultimoAviso().isEmpty());
  estado.guardarEnLibreta();
  d->ponerId(QStringLiteral("555666777"));
  d->ponerNombre(QStringLiteral("Mesa"));
  d->guardar();
  http->fallar(0);
  EXPECT_EQ(ultimoAviso(), QStringLiteral("No se pudo guardar en la libreta"));
  EXPECT_TRUE(http->pendientes.empty());
  // Cancelled: nothing sent.
  estado.guardarEnLibreta();
  d->cancelar();
  EXPECT_TRUE(http->pendientes.empty());
}

TEST_F(LibretaFixture, ToggleRemovesAnEntryOrSavesTheDeviceUnderItsName) {
  cargarEquipos({1, 2});
  cargarLibreta({{100000001, "Mi caja"}});
  estado.pestanas()->abrir(QStringLiteral("equipo-2"), 100000002);
  estado.alternarEnLibreta(0);  // 100000001: in the book
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->pendientes[0].peticion.metodo, QByteArray("DELETE"));
  http->responder(0, 204, {});
  EXPECT_EQ(ultimoAviso(), QStringLiteral("«Mi caja» quitado de la libreta"));
  http->responder(0, 200, libretaJson({}));
  estado.alternarEnLibreta(1);
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->pendientes[0].peticion.metodo, QByteArray("PUT"));
  EXPECT_EQ(cuerpo(0).value(QStringLiteral("name")).toString(), QStringLiteral("equipo-2"));
  http->responder(0, 204, {});
  EXPECT_EQ(ultimoAviso(), QStringLiteral("«equipo-2» guardado en la libreta"));
  http->responder(0, 200, libretaJson({{100000002, "equipo-2"}}));
  EXPECT_TRUE(estado.estaEnLibreta(100000002));
}

// A thumbnail goes only when the service knows no device with that ID; the
// loaded page is not the whole organisation.
TEST_F(LibretaFixture, RemovingDeletesTheThumbnailOnlyOfAnIdTheServiceDoesNotKnowAsADevice) {
  cargarEquipos({1});
  struct Caso {
    const char* nombre;
    qint64 id;
    int busqueda;  // 0: none expected; 200: found; 404: none found; -1: the search fails; 1: more pages
    bool queda;
  };
  const Caso casos[] = {{"loaded device", 100000001, 0, true},
                        {"device beyond the loaded page", 300000001, 200, true},
                        {"no such device", 300000002, 404, false},
                        {"search failed", 300000003, -1, true},
                        {"search not conclusive", 300000004, 1, true}};
  for (const auto& c : casos) {
    ponerMiniatura(c.id);
    estado.quitarDeLibreta(c.id, QStringLiteral("X"));
    http->responder(0, 204, {});
    if (c.busqueda != 0) {
      ASSERT_EQ(http->pendientes.size(), 2u) << c.nombre;  // the search, then the reload of the book
      ASSERT_EQ(http->ruta(0), QStringLiteral("/v1/org/org-1/devices")) << c.nombre;
      EXPECT_EQ(http->consulta(0, QStringLiteral("q")), QString::number(c.id)) << c.nombre;
      QJsonArray l;
      QJsonObject o{{"total", 0}};
      if (c.busqueda == 200) {
        QJsonObject d = dispositivo(0);
        d[QStringLiteral("display_id")] = c.id;
        l.push_back(d);
      }
      if (c.busqueda == 1) {
        l.push_back(dispositivo(7));
        o.insert(QStringLiteral("next_cursor"), QStringLiteral("c2"));
      }
      o.insert(QStringLiteral("devices"), l);
      if (c.busqueda == -1) http->fallar(0);
      else http->responder(0, 200, o);
    }
    ASSERT_EQ(http->pendientes.size(), 1u) << c.nombre;  // the reload of the book
    EXPECT_EQ(http->ruta(0), QStringLiteral("/v1/org/org-1/contacts")) << c.nombre;
    http->responder(0, 200, libretaJson({}));
    EXPECT_EQ(hayMiniatura(c.id), c.queda) << c.nombre;
  }
  // A failed removal keeps everything and says so.
  ponerMiniatura(300000009);
  estado.quitarDeLibreta(300000009, QStringLiteral("X"));
  http->fallar(0);
  EXPECT_EQ(ultimoAviso(), QStringLiteral("No se pudo quitar de la libreta"));
  EXPECT_TRUE(http->pendientes.empty());
  EXPECT_TRUE(hayMiniatura(300000009));
}

TEST_F(LibretaFixture, SavingFromASessionIsOfferedOnlyForUnknownIdsOnceTheBookIsLoaded) {
  cargarEquipos({1});
  EXPECT_FALSE(estado.sePuedeGuardar(555666777));
  cargarLibreta({{222333444, "Recepción"}});
  EXPECT_TRUE(estado.sePuedeGuardar(555666777));
  EXPECT_FALSE(estado.sePuedeGuardar(222333444));
  EXPECT_FALSE(estado.sePuedeGuardar(100000001));
}

TEST_F(LibretaFixture, SummaryAccessesAndBookLoadOneAfterTheOther) {
  QSignalSpy resumen(&estado, &EstadoEquipos::cambioResumen);
  estado.cargarResumen();
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->ruta(0), QStringLiteral("/v1/org/org-1/summary"));
  http->responder(0, 200, {{"devices", QJsonObject{{"total", 120}, {"online", 7}}}, {"sessions", QJsonObject{{"current", 2}}}});
  EXPECT_EQ(resumen.count(), 1);
  const auto r = estado.resumenTexto();
  EXPECT_EQ(r.value(QStringLiteral("total")).toString(), QStringLiteral("120"));
  EXPECT_EQ(r.value(QStringLiteral("desatendidos")).toString(), QStringLiteral("—"));
  EXPECT_EQ(r.value(QStringLiteral("cabecera")).toString(), QStringLiteral("7/120 en línea"));
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->ruta(0), QStringLiteral("/v1/org/org-1/sessions"));
  http->fallar(0);  // dropped; the next step runs
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->ruta(0), QStringLiteral("/v1/org/org-1/contacts"));
  http->responder(0, 200, libretaJson({{222333444, "Recepción"}}));
  EXPECT_TRUE(estado.hayLibreta());
  // A failed summary keeps the last one.
  estado.cargarResumen();
  http->fallar(0);
  EXPECT_EQ(estado.resumenTexto().value(QStringLiteral("total")).toString(), QStringLiteral("120"));
  EXPECT_TRUE(avisos.isEmpty());
}

TEST_F(LibretaFixture, APlatformFilterReloadsOnlyWhenItChanges) {
  estado.ponerPlataforma(QStringLiteral("linux"));
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->consulta(0, QStringLiteral("platform")), QStringLiteral("linux"));
  EXPECT_EQ(estado.nombreDePlataforma(), QStringLiteral("Linux"));
  EXPECT_TRUE(estado.hayFiltro());
  estado.ponerPlataforma(QStringLiteral("linux"));
  EXPECT_EQ(http->pendientes.size(), 1u);
  estado.ponerPlataforma(QString());
  ASSERT_EQ(http->pendientes.size(), 2u);
  EXPECT_FALSE(QUrlQuery(http->pendientes[1].peticion.url).hasQueryItem(QStringLiteral("platform")));
  EXPECT_FALSE(estado.hayFiltro());
}

TEST_F(LibretaFixture, GoingToTheConnectionSectionClearsTheFiltersAndReloadsOnlyWhenOneWasActive) {
  cargarEquipos({1});
  estado.ponerSeleccionado(QStringLiteral("d1"));
  estado.irAConexion();
  EXPECT_TRUE(http->pendientes.empty());
  EXPECT_EQ(estado.seleccionado(), QString());
  estado.alBuscar(QStringLiteral("caja"));
  estado.ponerVistaTexto(QStringLiteral("favoritos"));
  http->responder(0, 200, {{"devices", QJsonArray{}}, {"total", 0}});
  estado.irAConexion();
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->consulta(0, QStringLiteral("q")), QString());
  EXPECT_EQ(estado.busqueda(), QString());
  EXPECT_EQ(estado.vistaTexto(), QStringLiteral("todos"));
}

TEST_F(LibretaFixture, DetailShowsTheSelectedDeviceAndCopiesItsId) {
  estado.usarReloj([] { return QDateTime::fromSecsSinceEpoch(1800000000); });
  estado.cargar();
  QJsonObject a = dispositivo(1, QStringLiteral("Caja"));
  a[QStringLiteral("last_connected_at")] = QDateTime::fromSecsSinceEpoch(1800000000 - 7200, Qt::UTC).toString(Qt::ISODate);
  QJsonObject b = dispositivo(2);
  b[QStringLiteral("hostname")] = QStringLiteral("  ");
  http->responder(0, 200, {{"devices", QJsonArray{a, b}}, {"total", 2}});
  EXPECT_TRUE(estado.detalle().isEmpty());
  estado.ponerSeleccionado(QStringLiteral("d1"));
  auto d = estado.detalle();
  EXPECT_EQ(d.value(QStringLiteral("alias")).toString(), QStringLiteral("Caja"));
  EXPECT_EQ(d.value(QStringLiteral("hostname")).toString(), QStringLiteral("equipo-1"));
  EXPECT_EQ(d.value(QStringLiteral("ultima")).toString(), QStringLiteral("hace 2 h"));
  EXPECT_EQ(d.value(QStringLiteral("plataforma")).toString(), QStringLiteral("Linux"));
  estado.ponerSeleccionado(QStringLiteral("d2"));
  d = estado.detalle();
  EXPECT_EQ(d.value(QStringLiteral("alias")).toString(), QStringLiteral("Sin asignar"));
  EXPECT_EQ(d.value(QStringLiteral("hostname")).toString(), QStringLiteral("—"));
  EXPECT_EQ(d.value(QStringLiteral("ultima")).toString(), QStringLiteral("Nunca"));
  EXPECT_EQ(d.value(QStringLiteral("nombre")).toString(), QStringLiteral("Equipo 100 000 002"));
  // The selection survives a reload that leaves the device out, and comes back with it.
  estado.cargar();
  http->responder(0, 200, {{"devices", QJsonArray{a}}, {"total", 1}});
  EXPECT_TRUE(estado.detalle().isEmpty());
  estado.cargar();
  http->responder(0, 200, {{"devices", QJsonArray{a, b}}, {"total", 2}});
  EXPECT_EQ(estado.detalle().value(QStringLiteral("devId")).toString(), QStringLiteral("d2"));

  estado.copiarId(123456789);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("123456789"));
  EXPECT_EQ(ultimoAviso(), QStringLiteral("ID 123 456 789 copiado"));
}

TEST_F(LibretaFixture, EditingSendsAllThreeAndAppliesThemOnlyAfterTheServiceAgrees) {
  estado.cargar();
  QJsonObject a = dispositivo(1, QStringLiteral("Caja"));
  a[QStringLiteral("color")] = QStringLiteral("beige");
  a[QStringLiteral("icon")] = QStringLiteral("nave");
  http->responder(0, 200, {{"devices", QJsonArray{a}}, {"total", 1}});
  estado.editar(0);
  auto* e = estado.edicion();
  ASSERT_TRUE(e->abierto());
  // Unknown keys: nothing is chosen, the avatar falls back.
  EXPECT_FALSE(e->sinColor());
  EXPECT_FALSE(e->iconoAutomatico());
  EXPECT_EQ(e->colorAvatar(), QString());
  EXPECT_EQ(e->glifoAvatar(), QStringLiteral("computer"));
  EXPECT_EQ(e->titulo(), QStringLiteral("Caja"));
  EXPECT_EQ(e->subtitulo(), QStringLiteral("ID 100 000 001  Linux"));
  e->ponerNombre(QStringLiteral("  "));
  EXPECT_EQ(e->titulo(), QStringLiteral("equipo-1"));
  e->elegirColor(QStringLiteral("teal"));
  e->elegirIcono(QString());

  // A refusal: the message in the dialog, the list as it was.
  e->guardar();
  EXPECT_TRUE(e->guardando());
  e->guardar();  // one save at a time
  ASSERT_EQ(http->pendientes.size(), 1u);
  EXPECT_EQ(http->pendientes[0].peticion.metodo, QByteArray("PATCH"));
  EXPECT_EQ(http->pendientes[0].peticion.cuerpo.value_or(QByteArray()),
            QByteArray(R"({"alias":null,"icon":null,"color":"teal"})"));
  http->responder(0, 409, {{"error", "alias_taken"}});
  EXPECT_TRUE(e->abierto());
  EXPECT_FALSE(e->guardando());
  EXPECT_FALSE(e->error().isEmpty());
  EXPECT_EQ(estado.lista()[0].nombre, QStringLiteral("Caja"));
  e->guardar();
  http->fallar(0);
  EXPECT_EQ(e->error(), QStringLiteral("No se pudo guardar. Revisa la conexión."));

  // Success: closed with the result, the device renamed in the list.
  QSignalSpy cerrado(e, &EditarEquipoDialog::cerrado);
  e->ponerNombre(QStringLiteral(" Recepción "));
  e->guardar();
  EXPECT_EQ(e->error(), QString());
  http->responder(0, 200, a);
  ASSERT_EQ(cerrado.count(), 1);
  EXPECT_TRUE(cerrado[0][0].toBool());
  EXPECT_FALSE(e->abierto());
  EXPECT_EQ(estado.lista()[0].nombre, QStringLiteral("Recepción"));
  EXPECT_EQ(estado.lista()[0].color, QStringLiteral("teal"));
  EXPECT_FALSE(estado.lista()[0].icon);

  // An answer after the dialog was closed and opened again changes nothing in it.
  estado.editar(0);
  e->guardar();
  estado.editar(0);
  http->responder(0, 200, a);
  EXPECT_TRUE(e->abierto());
  EXPECT_FALSE(e->guardando());
}

TEST(ProveedorDeMiniaturas, ReadsTheFileOfTheIdAndRefusesOtherAddresses) {
  QTemporaryDir dir;
  QImage img(32, 18, QImage::Format_RGB32);
  img.fill(Qt::red);
  ASSERT_TRUE(img.save(dir.path() + QStringLiteral("/123456789.jpg"), "JPEG"));
  QFile roto(dir.path() + QStringLiteral("/222333444.jpg"));
  ASSERT_TRUE(roto.open(QIODevice::WriteOnly));
  roto.write("no es un jpeg");
  roto.close();
  ProveedorDeMiniaturas p(dir.path());
  QSize t;
  EXPECT_EQ(p.requestImage(QStringLiteral("123456789/3"), &t, QSize()).size(), QSize(32, 18));
  for (const char* id : {"222333444/1", "555666777/0", "../123456789/1", "", "12a/1"})
    EXPECT_TRUE(p.requestImage(QString::fromLatin1(id), &t, QSize()).isNull()) << id;
}

}  // namespace
}  // namespace varko::app
