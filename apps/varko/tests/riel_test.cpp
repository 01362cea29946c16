// The side rail's badge over the model of this computer fed with the
// bridge's notices.
#include <gtest/gtest.h>

#include "bloque_este_equipo.hpp"
#include "pantalla.hpp"
#include "puente_de_prueba.hpp"

namespace varko::app {
namespace {

class InsigniaTest : public ConPuenteDePrueba {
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
  std::unique_ptr<EsteEquipo> equipo_;
  std::unique_ptr<BloqueEsteEquipo> bloque_;
};

TEST_F(InsigniaTest, FollowsTheBridgeAndTheHostingState) {
  Pantalla p("EstadoEnLinea", "modelo", bloque_.get(), 160, 26);
  ASSERT_TRUE(p.ventana);
  auto estado = [](bool online) {
    EstadoDeEsteEquipo e;
    e.displayId = QStringLiteral("482913007");
    e.online = online;
    e.ready = online;
    return e;
  };
  struct Caso {
    const char* nombre;
    std::optional<AvisoLocal> aviso;
    const char* texto;
    QColor punto;
  };
  const Caso casos[] = {
      {"riel-conectando", std::nullopt, "Conectando…", QColor(0x86, 0x8E, 0x96)},
      {"riel-en-linea", AvisoLocal{AvisoEstado{estado(true)}}, "En línea", QColor(0x05, 0x96, 0x69)},
      {"riel-sin-conexion", AvisoLocal{AvisoEstado{estado(false)}}, "Sin conexión", QColor(0xD9, 0x77, 0x06)},
      {"riel-sin-puente", AvisoLocal{AvisoFallo{QStringLiteral("no se pudo iniciar varko-session")}}, "Sin puente",
       QColor(0xDC, 0x26, 0x26)},
  };
  for (const auto& c : casos) {
    if (c.aviso) {
      emit puente_->aviso(*c.aviso);
      QCoreApplication::processEvents();
    }
    ASSERT_TRUE(esperar([&] { return bloque_->insignia() == QString::fromUtf8(c.texto); })) << c.nombre;
    auto img = p.foto(QString::fromLatin1(c.nombre));
    // The dot, 6 px before the text.
    auto* t = p.item(QStringLiteral("riel-estado-texto"));
    const QPointF d = t->mapToScene(QPointF(-10, t->height() / 2));
    EXPECT_EQ(img.pixelColor(static_cast<int>(d.x()), static_cast<int>(d.y())), c.punto) << c.nombre;
  }
}

}  // namespace
}  // namespace varko::app
