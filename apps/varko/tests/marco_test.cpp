// The session tabs mounted in the main window: a connect action opens a tab
// whose screen the app's factory makes; the app's foreground and the
// window's file picker reach that screen.
#include <QJsonArray>
#include <QPointF>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app_varko.hpp"
#include "http_falso.hpp"
#include "pantalla.hpp"
#define PrintTo PrintToDeSesion
#include "canal_de_prueba.hpp"
#undef PrintTo

namespace varko::app {
namespace {

using sesion::PantallaDeSesion;

void pulsar(Pantalla& p, const QString& clave) {
  auto* i = p.item(clave);
  ASSERT_NE(i, nullptr) << clave.toStdString();
  ASSERT_TRUE(i->isVisible()) << clave.toStdString();
  const QPointF c = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
  QTest::mouseClick(p.ventana.get(), Qt::LeftButton, {}, c.toPoint());
}

struct MarcoEnLaVentana : ::testing::Test {
  AppVarko app;
  std::shared_ptr<HttpFalso> http = std::make_shared<HttpFalso>();
  EstadoEquipos estado{std::make_shared<ApiClient>(QStringLiteral("https://api.example"), http),
                       SecretBytes(std::string_view("t")), QStringLiteral("org"), QStringLiteral("ana@example.com"),
                       SecretBytes(std::string_view("c")),
                       [](std::chrono::milliseconds, std::function<void()>) { return std::function<void()>([] {}); }};
  std::vector<std::shared_ptr<sesion::testing::CanalDePrueba>> canales;
  QStringList destinos;

  void SetUp() override {
    app.fabrica()->setConVideo(false);
    app.fabrica()->setAbridor([this](const QString& destino, auto hecho) {
      destinos << destino;
      canales.push_back(std::make_shared<sesion::testing::CanalDePrueba>());
      hecho(PantallaDeSesion::Canal(canales.back()));
    });
    estado.cargar();
    QJsonArray l{QJsonObject{{"display_id", 482913000}, {"dev_id", "d0"}, {"hostname", "PC de recepción"},
                             {"platform", "linux"}, {"online", true}}};
    http->responder(0, 200, QJsonObject{{"devices", l}, {"total", 1}});
  }
  PantallaDeSesion* pantallaDe(sesion::PestanaDeSesion* t) {
    for (auto* p : app.fabrica()->findChildren<PantallaDeSesion*>(Qt::FindDirectChildrenOnly))
      if (p->pestana() == t) return p;
    return nullptr;
  }
};

TEST_F(MarcoEnLaVentana, ConnectOpensATabWhoseScreenTheFactoryMakesAndTheRailGoesHome) {
  Pantalla p("EquiposScreen", "estado", &estado, 1280, 800, "seccion: \"dispositivos\"");
  ASSERT_TRUE(p.ventana);
  p.item(QStringLiteral("raiz"))->setProperty("fabrica", QVariant::fromValue<QObject*>(app.fabrica()));
  QCoreApplication::processEvents();

  // A device's connect, then the quick-connect field.
  pulsar(p, QStringLiteral("equipo-conectar-d0"));
  QCoreApplication::processEvents();
  ASSERT_EQ(estado.pestanas()->cuantas(), 1);
  auto* t = estado.pestanas()->en(0);
  EXPECT_EQ(t->nombre(), QStringLiteral("PC de recepción"));
  EXPECT_EQ(destinos, QStringList{QStringLiteral("482913000")});
  auto* pantalla = pantallaDe(t);
  ASSERT_NE(pantalla, nullptr);
  canales[0]->estado(QStringLiteral("activa ruta=Direct"));
  QCoreApplication::processEvents();
  EXPECT_EQ(t->fase(), sesion::FasePestana::activa);
  EXPECT_TRUE(p.item(QStringLiteral("capa-%1").arg(t->id()))->isVisible());
  EXPECT_FALSE(p.item(QStringLiteral("capa-inicio"))->isVisible());
  auto* riel = p.item(QStringLiteral("riel-dispositivos"));
  EXPECT_FALSE(riel->property("elegido").toBool());
  // The rail's highlight fades out before the picture.
  EXPECT_TRUE(QTest::qWaitFor([&] { return riel->property("color").value<QColor>().alpha() == 0; }, 5000));
  EXPECT_TRUE(pantalla->recibeInput());

  const QImage img = p.foto(QStringLiteral("ventana-con-una-sesion"));
  // Nothing of the frame falls outside the window.
  for (const char* clave : {"barra-de-pestanas", "sesion-cabecera", "sesion-cuerpo"}) {
    auto* i = p.item(QString::fromLatin1(clave));
    ASSERT_NE(i, nullptr) << clave;
    const QRectF r = i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
    EXPECT_TRUE(QRectF(0, 0, img.width(), img.height()).contains(r)) << clave;
    EXPECT_GT(r.height(), 0) << clave;
  }

  // Leaving the foreground releases the screen; coming back gives it input again.
  app.alCambiarEstadoDeLaAplicacion(Qt::ApplicationInactive);
  EXPECT_FALSE(pantalla->recibeInput());
  app.alCambiarEstadoDeLaAplicacion(Qt::ApplicationActive);
  EXPECT_TRUE(pantalla->recibeInput());

  // The window's picker answers the screen: the chosen local file is sent.
  QSignalSpy pedir(app.selector(), &SelectorDeArchivos::pedir);
  pantalla->elegirArchivo();
  ASSERT_EQ(pedir.count(), 1);
  app.selector()->elegido(QUrl::fromLocalFile(QStringLiteral("/tmp/informe final.pdf")));
  EXPECT_TRUE(canales[0]->enviados.contains(QStringLiteral("archivo envio-1 /tmp/informe final.pdf")))
      << canales[0]->enviados.join(QStringLiteral(", ")).toStdString();
  EXPECT_TRUE(t->envioEnCurso());

  // The quick-connect field opens a second tab through the same factory.
  auto* campo = p.item(QStringLiteral("id-rapido"));
  ASSERT_NE(campo, nullptr);
  campo->setProperty("text", QStringLiteral("555 666 777"));
  pulsar(p, QStringLiteral("id-rapido-conectar"));
  QCoreApplication::processEvents();
  ASSERT_EQ(estado.pestanas()->cuantas(), 2);
  EXPECT_EQ(destinos.value(1), QStringLiteral("555666777"));
  EXPECT_NE(pantallaDe(estado.pestanas()->en(1)), nullptr);

  // A section of the rail goes home; the tabs stay open.
  pulsar(p, QStringLiteral("riel-conexion"));
  QCoreApplication::processEvents();
  EXPECT_EQ(estado.pestanas()->actual(), nullptr);
  EXPECT_TRUE(p.item(QStringLiteral("capa-inicio"))->isVisible());
  EXPECT_EQ(estado.pestanas()->cuantas(), 2);
}

TEST(SelectorDeArchivos, AnswersEachRequestOnce) {
  std::vector<std::optional<PantallaDeSesion::Eleccion>> respuestas(4);
  auto pedirEn = [&](SelectorDeArchivos& s, std::size_t i) {
    s.selector()([&respuestas, i](PantallaDeSesion::Eleccion e) { respuestas[i] = std::move(e); });
  };
  {
    SelectorDeArchivos s;
    pedirEn(s, 0);
    pedirEn(s, 1);  // the older request is answered with nothing
    ASSERT_TRUE(respuestas[0]);
    EXPECT_FALSE(respuestas[0]->ruta || respuestas[0]->error);
    s.elegido(QUrl::fromLocalFile(QStringLiteral("/srv/datos/a.bin")));
    ASSERT_TRUE(respuestas[1]);
    EXPECT_EQ(respuestas[1]->ruta, QStringLiteral("/srv/datos/a.bin"));
    EXPECT_EQ(respuestas[1]->nombre, QStringLiteral("a.bin"));
    s.cancelado();  // nothing open: no answer to give
    pedirEn(s, 2);
    s.elegido(QUrl(QStringLiteral("https://example.com/a.bin")));
    ASSERT_TRUE(respuestas[2]);
    EXPECT_EQ(respuestas[2]->error, QStringLiteral("no_local"));
    EXPECT_FALSE(respuestas[2]->ruta);
    pedirEn(s, 3);
    EXPECT_TRUE(s.abierto());
  }
  // Gone with a request open: answered with nothing.
  ASSERT_TRUE(respuestas[3]);
  EXPECT_FALSE(respuestas[3]->ruta || respuestas[3]->error);
}

}  // namespace
}  // namespace varko::app
