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

}  // namespace
}  // namespace varko::app
