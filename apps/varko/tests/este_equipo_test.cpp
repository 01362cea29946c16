// This computer's block and the security page over the model of this
// computer fed with the bridge's notices.
#include "bloque_este_equipo.hpp"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pantalla.hpp"
#include "puente_de_prueba.hpp"

namespace varko::app {
namespace {

class BloqueTest : public ConPuenteDePrueba {
 protected:
  void SetUp() override {
    ConPuenteDePrueba::SetUp();
    equipo_ = std::make_unique<EsteEquipo>(puente_.get());
    bloque_ = std::make_unique<BloqueEsteEquipo>(equipo_.get());
  }
  void TearDown() override {
    bloque_.reset();
    equipo_.reset();
    ConPuenteDePrueba::TearDown();
  }
  void aviso(AvisoLocal a) {
    emit puente_->aviso(a);
    QCoreApplication::processEvents();
  }
  static EstadoDeEsteEquipo estado(bool ready, std::optional<QString> reason = std::nullopt,
                                   std::optional<QString> noControl = std::nullopt, AccesoSinAprobacion a = {}) {
    EstadoDeEsteEquipo e;
    e.displayId = QStringLiteral("482913007");
    e.online = true;
    e.allow = true;
    e.ready = ready;
    e.reason = std::move(reason);
    e.noControl = std::move(noControl);
    e.access = a;
    return e;
  }

  std::unique_ptr<EsteEquipo> equipo_;
  std::unique_ptr<BloqueEsteEquipo> bloque_;
};

TEST_F(BloqueTest, EveryCase) {
  Pantalla p("BloqueEsteEquipo", "modelo", bloque_.get(), 480, 640);
  ASSERT_TRUE(p.ventana);
  struct Caso {
    const char* nombre;
    std::optional<AvisoLocal> aviso;
    const char* caso;
  };
  const Caso casos[] = {
      {"este-preparando", std::nullopt, "preparando"},
      {"este-fallo", AvisoLocal{AvisoFallo{QStringLiteral("no se pudo iniciar varko-session")}}, "fallo"},
      {"este-listo", AvisoLocal{AvisoEstado{estado(true)}}, "sidecar"},
      {"este-comprobando", AvisoLocal{AvisoEstado{estado(false, QStringLiteral("checking"))}}, "sidecar"},
      {"este-sin-pantalla", AvisoLocal{AvisoEstado{estado(false, QStringLiteral("no_permission"))}}, "sidecar"},
      {"este-sin-control",
       AvisoLocal{AvisoEstado{estado(true, std::nullopt, QStringLiteral("no_accessibility"))}}, "sidecar"},
      {"este-acceso-activo", AvisoLocal{AvisoEstado{estado(true, std::nullopt, std::nullopt, {true, true, {}})}},
       "sidecar"},
      {"este-acceso-en-pausa",
       AvisoLocal{AvisoEstado{estado(true, std::nullopt, std::nullopt, {true, false, QStringLiteral("org_policy")})}},
       "sidecar"},
  };
  for (const auto& c : casos) {
    if (c.aviso) aviso(*c.aviso);
    ASSERT_TRUE(esperar([&] { return bloque_->caso() == QString::fromLatin1(c.caso); })) << c.nombre;
    p.foto(QString::fromLatin1(c.nombre));
  }
  EXPECT_EQ(p.item(QStringLiteral("acceso-estado"))->property("text").toString(),
            QStringLiteral("En pausa"));
  EXPECT_EQ(p.item(QStringLiteral("acceso-configurar"))->property("text").toString(), QStringLiteral("Ajustes"));

  // The agent takes over: its status file's state.
  const QByteArray status =
      R"({"display_id":"482913007","device":"online","enrolled":true,"has_password":true,"screen":true,"input":true,"sessions":[]})";
  {
    std::ofstream(raiz_ / "agente" / "status.json") << status.toStdString();
  }
  auto agente = EstadoDelAgente::deJson(QJsonDocument::fromJson(status).object());
  ASSERT_TRUE(agente);
  aviso(AvisoAgente{agente, true});
  ASSERT_TRUE(esperar([&] { return bloque_->caso() == QStringLiteral("agente"); }));
  p.foto(QStringLiteral("este-agente"));
  EXPECT_FALSE(p.item(QStringLiteral("acceso-configurar"))->isVisible());
  EXPECT_TRUE(p.item(QStringLiteral("este-equipo-configurar"))->isVisible());
}

// The unattended-access strip: on only when the state is known, the access
// is active and it reports no problem.
TEST_F(BloqueTest, AccessStripOnAndOff) {
  Pantalla p("FranjaDeAcceso", "modelo", bloque_.get(), 900, 120);
  ASSERT_TRUE(p.ventana);
  struct Caso {
    const char* nombre;
    std::optional<AccesoSinAprobacion> acceso;
    bool activo;
  };
  const Caso casos[] = {
      {"franja-acceso-sin-estado", std::nullopt, false},
      {"franja-acceso-inactiva", AccesoSinAprobacion{}, false},
      {"franja-acceso-activa", AccesoSinAprobacion{true, false, {}}, true},
      {"franja-acceso-con-problema", AccesoSinAprobacion{true, false, QStringLiteral("org_policy")}, false},
  };
  for (const auto& c : casos) {
    if (c.acceso) {
      aviso(AvisoEstado{estado(true, std::nullopt, std::nullopt, *c.acceso)});
      ASSERT_TRUE(esperar([&] { return bloque_->caso() == QStringLiteral("sidecar"); })) << c.nombre;
    }
    auto img = p.foto(QString::fromLatin1(c.nombre));
    EXPECT_EQ(p.item(QStringLiteral("conexion-acceso"))->property("text").toString(),
              c.activo ? QStringLiteral("Acceso sin aprobación activo") : QStringLiteral("Acceso sin aprobación desactivado"))
        << c.nombre;
    EXPECT_EQ(p.item(QStringLiteral("conexion-acceso-modo"))->property("texto").toString(),
              c.activo ? QStringLiteral("CON CONTRASEÑA") : QStringLiteral("CON PERMISO EN PANTALLA"))
        << c.nombre;
    // The badge's fill, beside its shield.
    const QPointF b = p.item(QStringLiteral("conexion-acceso-insignia"))->mapToScene(QPointF(4, 20));
    EXPECT_EQ(img.pixelColor(b.toPoint()), c.activo ? QColor(0xEC, 0xFD, 0xF5) : QColor(0xF1, 0xF3, 0xF5)) << c.nombre;
  }
  // Narrow, the button goes under the text.
  p.ventana->resize(500, 200);
  p.foto(QStringLiteral("franja-acceso-estrecha"));
  auto* boton = p.item(QStringLiteral("conexion-seguridad"));
  auto* raiz = p.item(QStringLiteral("raiz"));
  EXPECT_DOUBLE_EQ(raiz->implicitHeight(), boton->y() + boton->height() + 18);
  EXPECT_GT(boton->y(), p.item(QStringLiteral("conexion-acceso"))->mapToItem(raiz, QPointF(0, 0)).y() + 40);
}

TEST_F(BloqueTest, SecurityPageSideBySideFrom860) {
  aviso(AvisoEstado{estado(true)});
  // The page is its width less 56, at most 1080.
  for (int ancho : {859, 860}) {
    Pantalla p("PaginaSeguridad", "modelo", bloque_.get(), ancho + 56, 720);
    ASSERT_TRUE(p.ventana);
    p.foto(QStringLiteral("seguridad-%1").arg(ancho));
    auto* b = p.item(QStringLiteral("seguridad-bloque"));
    auto* r = p.item(QStringLiteral("seguridad-reglas"));
    ASSERT_TRUE(b && r);
    if (ancho >= 860) {
      EXPECT_EQ(b->y(), r->y());
      EXPECT_NEAR(b->width() / r->width(), 5.0 / 7.0, 0.01);
    } else {
      EXPECT_GT(r->y(), b->y() + b->height() - 1);
    }
  }
}

// The strip of sessions connected to this computer: its rows from the
// sidecar's sessions and the agent's, and what their buttons do.
TEST_F(BloqueTest, ConnectedStripRows) {
  FranjaDeConectados franja(equipo_.get(), [](const QString& dev) -> std::optional<QString> {
    if (dev == QLatin1String("dev-ana")) return QStringLiteral("Portátil <b>de</b> Ana");
    return std::nullopt;
  });
  Pantalla p("FranjaDeConectados", "modelo", &franja, 720, 300);
  ASSERT_TRUE(p.ventana);
  auto* raiz = p.item(QStringLiteral("raiz"));
  ASSERT_TRUE(raiz);
  EXPECT_TRUE(franja.filas().isEmpty());
  EXPECT_EQ(raiz->implicitHeight(), 0) << "no sessions, no strip";

  auto fila = [&](const QString& clave) {
    for (const auto& f : franja.filas())
      if (f.toMap().value(QStringLiteral("clave")).toString() == clave) return f.toMap();
    return QVariantMap{};
  };
  auto detalle = [&](const QString& clave) { return fila(clave).value(QStringLiteral("detalle")).toString(); };
  SesionEntrante ana{QStringLiteral("s-ana"), FaseEntrante::estableciendo, QStringLiteral("dev-ana"),
                     QStringLiteral("view"), QStringLiteral("view"), {}};
  SesionEntrante otro{QStringLiteral("s-otro"), FaseEntrante::activa, QStringLiteral("dev-x"),
                      QStringLiteral("control"), QStringLiteral("control"), {}};
  aviso(AvisoEntrante{ana});
  aviso(AvisoEntrante{otro});
  ASSERT_EQ(franja.filas().size(), 2);
  EXPECT_EQ(fila(QStringLiteral("conectado-s-ana")).value(QStringLiteral("titulo")).toString(),
            QStringLiteral("Alguien se está conectando a este equipo"));
  EXPECT_EQ(detalle(QStringLiteral("conectado-s-ana")), QStringLiteral(" · Portátil <b>de</b> Ana · Sólo ver"));
  EXPECT_EQ(fila(QStringLiteral("conectado-s-ana")).value(QStringLiteral("icono")).toString(), QStringLiteral("visibility"));
  EXPECT_EQ(fila(QStringLiteral("conectado-s-otro")).value(QStringLiteral("titulo")).toString(),
            QStringLiteral("Hay alguien conectado a este equipo"));
  EXPECT_EQ(detalle(QStringLiteral("conectado-s-otro")),
            QStringLiteral(" · Un equipo que no está en tu lista · Control total"));
  auto* boton = p.item(QStringLiteral("desconectar-s-ana"));
  ASSERT_TRUE(boton);
  EXPECT_EQ(boton->property("text").toString(), QStringLiteral("Desconectar"));
  EXPECT_TRUE(boton->isEnabled());
  p.foto(QStringLiteral("franja-app"));
  // A device's name is drawn as it is, not as markup.
  EXPECT_TRUE(fila(QStringLiteral("conectado-s-ana"))
                  .value(QStringLiteral("texto"))
                  .toString()
                  .contains(QStringLiteral("Portátil &lt;b&gt;de&lt;/b&gt; Ana")));

  // The agent's sessions follow: one it can end, one without sid. Before
  // the installer is there, the one without sid has no button.
  const QByteArray status = R"({"display_id":"482913007","device":"online","enrolled":true,"has_password":true,
      "screen":true,"input":true,"sessions":[{"sid":"a1","peer":"dev-ana","intent":"view","since":1700000000},
      {"intent":"file"}]})";
  auto agente = EstadoDelAgente::deJson(QJsonDocument::fromJson(status).object());
  ASSERT_TRUE(agente);
  aviso(AvisoAgente{agente, false});
  ASSERT_EQ(franja.filas().size(), 4);
  EXPECT_EQ(fila(QStringLiteral("conectado-agente-0")).value(QStringLiteral("claveBoton")).toString(),
            QStringLiteral("desconectar-agente-a1"));
  EXPECT_TRUE(detalle(QStringLiteral("conectado-agente-0"))
                  .startsWith(QStringLiteral(" · Portátil <b>de</b> Ana · Sólo ver · desde las ")));
  EXPECT_EQ(detalle(QStringLiteral("conectado-agente-1")), QStringLiteral(" · Envío de archivos"));
  EXPECT_EQ(fila(QStringLiteral("conectado-agente-1")).value(QStringLiteral("nota")).toString(),
            QStringLiteral("Desde la app no se puede cortar. Cambiar la contraseña de acceso desconecta a quien entró "
                           "con ella."));
  EXPECT_EQ(fila(QStringLiteral("conectado-agente-1")).value(QStringLiteral("lineas")).toInt(), 4);
  EXPECT_EQ(fila(QStringLiteral("conectado-agente-1")).value(QStringLiteral("boton")).toString(), QString());
  aviso(AvisoAgente{agente, true});
  auto* configurar = p.item(QStringLiteral("configurar-desde-franja-1"));
  ASSERT_TRUE(configurar);
  EXPECT_EQ(configurar->property("text").toString(), agente->textoDeConfigurar());

  // Pressing "Desconectar" on the agent's session twice sends one request;
  // the row reads "Desconectando…" while the mark lasts.
  auto* cortar = p.item(QStringLiteral("desconectar-agente-a1"));
  ASSERT_TRUE(cortar);
  const QPointF centro = cortar->mapToScene(QPointF(cortar->width() / 2, cortar->height() / 2));
  QTest::mouseClick(p.ventana.get(), Qt::LeftButton, {}, centro.toPoint());
  QTest::mouseClick(p.ventana.get(), Qt::LeftButton, {}, centro.toPoint());
  ASSERT_TRUE(esperar([&] { return equipo_->cortando(QStringLiteral("a1")); }));
  EXPECT_EQ(puente_->vigia().intentosDeCorte(), 1);
  cortar = p.item(QStringLiteral("desconectar-agente-a1"));
  ASSERT_TRUE(cortar);
  EXPECT_EQ(cortar->property("text").toString(), QStringLiteral("Desconectando…"));
  EXPECT_FALSE(cortar->isEnabled());
  p.foto(QStringLiteral("franja-con-agente"));
  // Narrow: each text keeps to its lines and ends in an ellipsis.
  p.ventana->resize(420, 480);
  p.foto(QStringLiteral("franja-estrecha"));
  p.ventana->resize(720, 300);

  // The sessions end: no rows.
  ana.phase = FaseEntrante::cerrada;
  otro.phase = FaseEntrante::cerrada;
  aviso(AvisoEntrante{ana});
  aviso(AvisoEntrante{otro});
  aviso(AvisoAgente{std::nullopt, true});
  EXPECT_TRUE(franja.filas().isEmpty());
  p.foto(QStringLiteral("franja-vacia"));
  EXPECT_EQ(raiz->implicitHeight(), 0);
}

}  // namespace
}  // namespace varko::app
