// The incoming-request dialog over the model of this computer fed with the
// bridge's notices (a bridge without a sidecar), on an injected clock.
#include "dialogo_entrante.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "pantalla.hpp"
#include "puente_de_prueba.hpp"

namespace varko::app {
namespace {

struct Latidos {
  std::vector<std::pair<std::function<void()>, std::shared_ptr<bool>>> tareas;
  Programador programador() {
    return [this](std::chrono::milliseconds, std::function<void()> f) -> std::function<void()> {
      auto vigente = std::make_shared<bool>(true);
      tareas.push_back({std::move(f), vigente});
      return [vigente] { *vigente = false; };
    };
  }
  // Runs the timers due in one second.
  void segundo() {
    auto t = std::move(tareas);
    tareas.clear();
    for (auto& [f, v] : t)
      if (*v) f();
  }
  std::size_t vigentes() const {
    std::size_t n = 0;
    for (const auto& t : tareas) n += *t.second ? 1 : 0;
    return n;
  }
};

class EntranteTest : public ConPuenteDePrueba {
 protected:
  void SetUp() override {
    ConPuenteDePrueba::SetUp();
    ahora_ = QDateTime::fromSecsSinceEpoch(1700000000);
    equipo_ = std::make_unique<EsteEquipo>(puente_.get(), [this] { return ahora_; });
    dialogo_ = std::make_unique<DialogoEntrante>(
        equipo_.get(),
        [](const QString& dev) -> std::optional<QString> {
          if (dev == QLatin1String("dev-ana")) return QStringLiteral("Portátil de Ana");
          return std::nullopt;
        },
        latidos_.programador());
  }
  void TearDown() override {
    dialogo_.reset();
    equipo_.reset();
    ConPuenteDePrueba::TearDown();
  }
  void pide(const char* id, const char* peer, const char* requested, std::optional<qint64> timeout = std::nullopt) {
    emit puente_->aviso(AvisoEntrante{SesionEntrante{id, FaseEntrante::pidiendo, peer, requested, requested, timeout}});
  }
  void activa(const char* id) {
    emit puente_->aviso(AvisoEntrante{SesionEntrante{id, FaseEntrante::activa, "p", "view", "view", std::nullopt}});
  }
  void sinControl(const char* razon) {
    EstadoDeEsteEquipo e;
    e.displayId = QStringLiteral("482913007");
    e.online = e.allow = e.ready = true;
    e.noControl = QString::fromLatin1(razon);
    emit puente_->aviso(AvisoEstado{e});
  }

  QDateTime ahora_;
  std::unique_ptr<EsteEquipo> equipo_;
  Latidos latidos_;
  std::unique_ptr<DialogoEntrante> dialogo_;
};

TEST(IdCorto, CutsAfter14) {
  EXPECT_EQ(idCorto(QStringLiteral("12345678901234")), QStringLiteral("12345678901234"));
  EXPECT_EQ(idCorto(QStringLiteral("123456789012345")), QStringLiteral("12345678901234…"));
}

TEST_F(EntranteTest, OldestFirstCountdownOneAnswerThenTheNext) {
  pide("s1", "dev-desconocido-muy-largo", "control", 30);
  ASSERT_TRUE(esperar([&] { return dialogo_->abierto(); }));
  pide("s2", "dev-ana", "view");
  ASSERT_TRUE(esperar([&] { return equipo_->peticiones().size() == 2; }));
  EXPECT_EQ(dialogo_->sesion(), QStringLiteral("s1"));
  EXPECT_EQ(dialogo_->quien(), QStringLiteral("Un equipo que no está en tu lista"));
  EXPECT_EQ(dialogo_->identificador(), QStringLiteral("Identificador del equipo: dev-desconocid…"));
  EXPECT_EQ(dialogo_->plazo(), QStringLiteral("Si no respondes, se rechazará en 30 s."));
  ahora_ = ahora_.addMSecs(1500);
  latidos_.segundo();
  EXPECT_EQ(dialogo_->plazo(), QStringLiteral("Si no respondes, se rechazará en 29 s."));
  EXPECT_EQ(latidos_.vigentes(), 1u);
  EXPECT_TRUE(dialogo_->controlHabilitado());
  dialogo_->responder(1);
  dialogo_->responder(2);  // a second press sends nothing
  EXPECT_EQ(dialogo_->plazo(), QStringLiteral("Aplicando tu respuesta…"));
  EXPECT_FALSE(dialogo_->controlHabilitado());
  activa("s1");
  ASSERT_TRUE(esperar([&] { return dialogo_->sesion() == QStringLiteral("s2"); }));
  EXPECT_FALSE(dialogo_->respondido());
  EXPECT_EQ(dialogo_->quien(), QStringLiteral("Portátil de Ana"));
  EXPECT_EQ(dialogo_->advertencia(), QStringLiteral("Acepta sólo si esperabas esta conexión."));
  EXPECT_EQ(dialogo_->plazo(), QStringLiteral("Si no respondes, se rechazará en 59 s."));
  EXPECT_EQ(latidos_.vigentes(), 1u);  // the first dialog's timer went with it
  activa("s2");  // the viewer gave up
  ASSERT_TRUE(esperar([&] { return !dialogo_->abierto(); }));
  EXPECT_EQ(latidos_.vigentes(), 0u);
}

TEST_F(EntranteTest, TheControlNoteFollowsTheRequestAndThisComputer) {
  struct Row {
    const char* requested;
    const char* razon;  // nullptr: none
    bool habilitado;
    const char* nota;
  };
  const Row rows[] = {
      {"view", "no_accessibility", false, "No se ofrece: sólo pidió ver la pantalla."},
      {"control", "no_accessibility", false,
       "No disponible: falta teclado y ratón (XTest), que esta sesión gráfica no ofrece; mientras tanto puedes "
       "aceptar en «Sólo ver»."},
      {"control", "control_unsupported", false,
       "No disponible: en este equipo aún no se puede manejar el teclado y el ratón."},
      {"control", nullptr, true, "Podrá manejar este equipo como si estuviera delante."},
  };
  int n = 0;
  for (const auto& r : rows) {
    if (r.razon) sinControl(r.razon);
    else sinControl("");
    if (!r.razon) {
      EstadoDeEsteEquipo e;
      e.displayId = QStringLiteral("482913007");
      e.online = e.allow = e.ready = true;
      emit puente_->aviso(AvisoEstado{e});
    }
    const std::string id = "r" + std::to_string(n++);
    pide(id.c_str(), "dev-ana", r.requested);
    ASSERT_TRUE(esperar([&] { return dialogo_->sesion() == QString::fromStdString(id); }));
    EXPECT_EQ(dialogo_->controlHabilitado(), r.habilitado) << id;
    EXPECT_EQ(dialogo_->notaDeControl(), QString::fromUtf8(r.nota)) << id;
    activa(id.c_str());
    ASSERT_TRUE(esperar([&] { return !dialogo_->abierto(); }));
  }
}

TEST_F(EntranteTest, Pictures) {
  Pantalla p("DialogoSesionEntrante", "dialogo", dialogo_.get(), 1040, 700);
  ASSERT_TRUE(p.ventana);
  sinControl("no_accessibility");
  struct Caso {
    const char* id;
    const char* peer;
    const char* requested;
  };
  const Caso casos[] = {{"v", "dev-ana", "view"}, {"c", "dev-0123456789abcdef", "control"}, {"f", "dev-ana", "file"}};
  for (const auto& c : casos) {
    pide(c.id, c.peer, c.requested);
    ASSERT_TRUE(esperar([&] { return dialogo_->sesion() == QString::fromLatin1(c.id); }));
    p.foto(QStringLiteral("entrante-") + QString::fromLatin1(c.requested));
    auto* control = p.item(QStringLiteral("entrante-control"));
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->isEnabled(), std::string(c.requested) == "file") << c.requested;
    if (std::string(c.requested) == "file") {
      dialogo_->responder(1);
      p.foto(QStringLiteral("entrante-respondido"));
      EXPECT_FALSE(p.item(QStringLiteral("entrante-rechazar"))->isEnabled());
    }
    activa(c.id);
    ASSERT_TRUE(esperar([&] { return !dialogo_->abierto(); }));
  }
}

}  // namespace
}  // namespace varko::app
