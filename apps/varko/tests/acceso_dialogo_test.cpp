// The unattended-access dialog over the model of this computer fed with the
// bridge's notices; the bridge has no sidecar, so each command it is given
// comes back as a failed result.
#include "dialogo_acceso.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <filesystem>

#include "pantalla.hpp"
#include "puente_de_prueba.hpp"

namespace varko::app {
namespace {

class DialogoAccesoTest : public ConPuenteDePrueba {
 protected:
  void SetUp() override {
    ConPuenteDePrueba::SetUp();
    equipo_ = std::make_unique<EsteEquipo>(puente_.get());
  }
  void TearDown() override {
    dialogo_.reset();
    equipo_.reset();
    ConPuenteDePrueba::TearDown();
  }
  void estado(bool activo, bool soloVer = false, std::optional<QString> problema = std::nullopt) {
    EstadoDeEsteEquipo e;
    e.displayId = QStringLiteral("482913007");
    e.online = e.allow = e.ready = true;
    e.access = AccesoSinAprobacion{activo, soloVer, problema};
    emit puente_->aviso(AvisoEstado{e});
  }
  void resultado(const char* op, bool ok) {
    emit puente_->aviso(AvisoAcceso{ResultadoDeAcceso{QString::fromLatin1(op), ok, std::nullopt}});
  }
  void abrir() { dialogo_ = std::make_unique<DialogoAcceso>(equipo_.get()); }

  std::unique_ptr<EsteEquipo> equipo_;
  std::unique_ptr<DialogoAcceso> dialogo_;
};

TEST_F(DialogoAccesoTest, LocalChecksSendNothing) {
  estado(false);
  abrir();
  struct Row {
    QString a, b;
    const char* mensaje;
  };
  const Row rows[] = {
      {QStringLiteral("1234567"), QStringLiteral("1234567"), "Usa al menos 8 caracteres."},
      {QStringLiteral("12345678"), QStringLiteral("12345679"), "Las dos contraseñas no coinciden."},
      {QString(257, QLatin1Char('x')), QString(257, QLatin1Char('x')), "La contraseña no puede pasar de 256 bytes."},
  };
  for (const auto& r : rows) {
    dialogo_->guardar(r.a, r.b);
    EXPECT_EQ(dialogo_->mensaje().toStdString(), r.mensaje);
    EXPECT_FALSE(equipo_->ocupado());
  }
  // Eight characters of two UTF-16 units each pass.
  const QString ocho = QString::fromUtf8("😀😀😀😀😀😀😀😀");
  dialogo_->guardar(ocho, ocho);
  EXPECT_EQ(dialogo_->mensaje(), QString());
  EXPECT_TRUE(equipo_->ocupado());
}

TEST_F(DialogoAccesoTest, ActsOnlyOnTheResultOfItsOwnCommand) {
  estado(true);
  resultado("set", false);  // an earlier command's failure, before this dialog
  ASSERT_TRUE(esperar([&] { return equipo_->resultado().has_value(); }));
  abrir();
  EXPECT_EQ(dialogo_->mensaje(), QString());
  QSignalSpy vaciar(dialogo_.get(), &DialogoAcceso::vaciar);
  dialogo_->cambiar();
  resultado("set", true);  // not this dialog's: the change stays open
  estado(true);
  ASSERT_TRUE(esperar([&] { return equipo_->resultado() && equipo_->resultado()->ok; }));
  EXPECT_TRUE(dialogo_->cambiando());
  EXPECT_EQ(vaciar.count(), 0);
  dialogo_->guardar(QStringLiteral("una clave larga"), QStringLiteral("una clave larga"));
  ASSERT_TRUE(equipo_->ocupado());
  EXPECT_TRUE(dialogo_->bloqueado());
  resultado("set", true);  // its own: the fields empty and the change closes
  EXPECT_FALSE(dialogo_->cambiando());
  EXPECT_EQ(vaciar.count(), 1);
}

TEST_F(DialogoAccesoTest, RemovalAsksFirstAndAFailureIsShown) {
  estado(true);
  abrir();
  dialogo_->pedirQuitar();
  EXPECT_TRUE(dialogo_->confirmando());
  EXPECT_FALSE(equipo_->ocupado());  // the first press sends nothing
  dialogo_->cancelar();
  EXPECT_FALSE(dialogo_->confirmando());
  dialogo_->pedirQuitar();
  dialogo_->quitar();
  ASSERT_TRUE(equipo_->ocupado());
  ASSERT_TRUE(esperar([&] { return !equipo_->ocupado(); }));  // the bridge refuses: no sidecar
  EXPECT_FALSE(dialogo_->confirmando());
  EXPECT_FALSE(dialogo_->mensaje().isEmpty());
}

TEST_F(DialogoAccesoTest, Pictures) {
  estado(false);
  abrir();
  Pantalla p("DialogoAccesoSinAprobacion", "dialogo", dialogo_.get(), 1040, 760);
  ASSERT_TRUE(p.ventana);
  auto guardar = p.item(QStringLiteral("acceso-guardar"));
  ASSERT_NE(guardar, nullptr);
  p.foto(QStringLiteral("acceso-desactivado"));
  EXPECT_TRUE(guardar->isVisible());
  dialogo_->guardar(QStringLiteral("corta"), QStringLiteral("corta"));
  p.foto(QStringLiteral("acceso-local"));
  dialogo_->guardar(QStringLiteral("una clave larga"), QStringLiteral("una clave larga"));
  EXPECT_FALSE(guardar->isEnabled());
  p.foto(QStringLiteral("acceso-guardando"), false);
  ASSERT_TRUE(esperar([&] { return !equipo_->ocupado(); }));
  p.foto(QStringLiteral("acceso-fallo"));
  EXPECT_TRUE(p.item(QStringLiteral("acceso-mensaje"))->isVisible());
  estado(true, true);
  ASSERT_TRUE(esperar([&] { return dialogo_->activo(); }));
  p.foto(QStringLiteral("acceso-activo"));
  EXPECT_TRUE(p.item(QStringLiteral("acceso-cambiar"))->isVisible());
  EXPECT_FALSE(guardar->isVisible());
  dialogo_->cambiar();
  p.foto(QStringLiteral("acceso-cambiando"));
  EXPECT_TRUE(guardar->isVisible());
  dialogo_->cancelar();
  dialogo_->pedirQuitar();
  p.foto(QStringLiteral("acceso-confirmando"));
  estado(true, false, QStringLiteral("org_policy"));
  dialogo_->cancelar();
  ASSERT_TRUE(esperar([&] { return dialogo_->estado() == QStringLiteral("pausa"); }));
  p.foto(QStringLiteral("acceso-en-pausa"));
}

}  // namespace
}  // namespace varko::app
