// The model of this computer fed with the bridge's notices (a bridge with no
// sidecar), on an injected clock; and the texts of the password dialog.
#include "varko/app/this_computer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>

#include <filesystem>
#include <fstream>

namespace varko::app {
namespace {

namespace fsys = std::filesystem;

void vuelta() {
  QEventLoop loop;
  QTimer::singleShot(5, &loop, &QEventLoop::quit);
  loop.exec();
}

bool esperar(const std::function<bool()>& hasta) {
  for (int i = 0; i < 1000 && !hasta(); ++i) vuelta();
  return hasta();
}

SesionEntrante sesion(const char* id, FaseEntrante fase, const char* requested = "control",
                      std::optional<qint64> timeout = std::nullopt) {
  return SesionEntrante{id, fase, "peer", requested, requested, timeout};
}

class EsteEquipoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz_ = fsys::temp_directory_path() / ("varko-este-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(raiz_);
    fsys::create_directories(raiz_ / "agente");
    PuenteDeSesion::Opciones o;
    o.vigia = std::make_unique<VigiaDelAgente>(VigiaDelAgente::Rutas{
        QString::fromStdString((raiz_ / "agente" / "status.json").string()),
        QString::fromStdString((raiz_ / "varko-agent.service").string()), QStringLiteral("/no/varko-setup")});
    puente_ = std::make_unique<PuenteDeSesion>(std::move(o));
    ahora_ = QDateTime::fromSecsSinceEpoch(1700000000);
    equipo_ = std::make_unique<EsteEquipo>(puente_.get(), [this] { return ahora_; });
  }
  void TearDown() override {
    equipo_.reset();
    puente_.reset();
    fsys::remove_all(raiz_);
  }
  void aviso(AvisoLocal a) { emit puente_->aviso(a); }
  static EstadoDelAgente conSesiones(std::initializer_list<const char*> sids) {
    EstadoDelAgente e;
    for (const char* s : sids) e.sessions.push_back(ConectadoAlAgente{1, "control", QString::fromUtf8(s), {}});
    return e;
  }

  fsys::path raiz_;
  QDateTime ahora_;
  std::unique_ptr<PuenteDeSesion> puente_;
  std::unique_ptr<EsteEquipo> equipo_;
};

TEST_F(EsteEquipoTest, RequestsAndSessionsByPhase) {
  QSignalSpy spy(equipo_.get(), &EsteEquipo::cambiado);
  aviso(AvisoEntrante{sesion("a", FaseEntrante::pidiendo)});
  ASSERT_EQ(equipo_->peticiones().size(), 1);
  const auto p = equipo_->peticiones().at(0);
  EXPECT_EQ(p.quedan(ahora_), 60);
  EXPECT_EQ(p.quedan(ahora_.addMSecs(59500)), 1);
  EXPECT_EQ(p.quedan(ahora_.addSecs(60)), 0);
  EXPECT_EQ(p.quedan(ahora_.addSecs(90)), 0);
  // A repeated asking notice keeps the first deadline.
  ahora_ = ahora_.addSecs(10);
  aviso(AvisoEntrante{sesion("a", FaseEntrante::pidiendo, "control", 5)});
  aviso(AvisoEntrante{sesion("b", FaseEntrante::pidiendo, "view", 30)});
  ASSERT_EQ(equipo_->peticiones().size(), 2);
  EXPECT_EQ(equipo_->peticiones().at(0), p);
  EXPECT_EQ(equipo_->peticiones().at(1).quedan(ahora_), 30);
  // Establishing then active: out of the requests, into the sessions, in place.
  aviso(AvisoEntrante{sesion("a", FaseEntrante::estableciendo)});
  aviso(AvisoEntrante{sesion("c", FaseEntrante::activa)});
  aviso(AvisoEntrante{sesion("a", FaseEntrante::activa)});
  ASSERT_EQ(equipo_->conectados().size(), 2);
  EXPECT_EQ(equipo_->conectados().at(0).session, QStringLiteral("a"));
  EXPECT_EQ(equipo_->conectados().at(0).phase, FaseEntrante::activa);
  EXPECT_EQ(equipo_->peticiones().size(), 1);
  aviso(AvisoEntrante{sesion("c", FaseEntrante::cerrada)});
  EXPECT_EQ(equipo_->conectados().size(), 1);
  EXPECT_EQ(spy.count(), 7);

  // A failure clears the picture; a start clears the failure.
  aviso(AvisoEstado{EstadoDeEsteEquipo{}});
  aviso(AvisoFallo{QStringLiteral("El puente de sesión se cerró")});
  EXPECT_EQ(equipo_->fallo(), QStringLiteral("El puente de sesión se cerró"));
  EXPECT_FALSE(equipo_->estado());
  EXPECT_TRUE(equipo_->peticiones().isEmpty() && equipo_->conectados().isEmpty());
  aviso(AvisoArrancando{});
  EXPECT_FALSE(equipo_->fallo());
}

TEST_F(EsteEquipoTest, AccessCommandsOneAtATime) {
  // No device state yet: refused, nothing notified.
  QSignalSpy spy(equipo_.get(), &EsteEquipo::cambiado);
  equipo_->fijarAcceso(SecretBytes(std::string_view("clave-larga")));
  EXPECT_FALSE(equipo_->ocupado());
  EXPECT_EQ(spy.count(), 0);
  aviso(AvisoEstado{EstadoDeEsteEquipo{}});
  equipo_->fijarAcceso(SecretBytes(std::string_view("clave-larga")));
  EXPECT_TRUE(equipo_->ocupado());
  const int tras = spy.count();
  equipo_->quitarAcceso();  // busy: refused
  EXPECT_EQ(spy.count(), tras);
  // Without a sidecar the bridge answers "failed".
  ASSERT_TRUE(esperar([&] { return !equipo_->ocupado(); }));
  ASSERT_TRUE(equipo_->resultado());
  EXPECT_EQ(equipo_->resultado()->op, QStringLiteral("set"));
  EXPECT_EQ(equipo_->resultado()->code, QStringLiteral("failed"));
  EXPECT_EQ(equipo_->resultado()->mensaje(),
            QStringLiteral("No se pudo cambiar el acceso sin aprobación. Inténtalo de nuevo."));
  equipo_->modoDeAcceso(true);
  EXPECT_TRUE(equipo_->ocupado());
  EXPECT_FALSE(equipo_->resultado());
  aviso(AvisoFallo{QStringLiteral("x")});
  EXPECT_FALSE(equipo_->ocupado());
}

TEST_F(EsteEquipoTest, AgentEndsAreMarkedOnceWritten) {
  QSignalSpy spy(equipo_.get(), &EsteEquipo::cambiado);
  const fsys::path peticion = raiz_ / "agente" / "request.json";
  // Before any agent notice: nothing.
  equipo_->desconectarDelAgente(QStringLiteral("s1"));
  vuelta();
  EXPECT_FALSE(fsys::exists(peticion));
  EXPECT_EQ(spy.count(), 0);

  aviso(AvisoAgente{conSesiones({"s1", "s2"}), false});
  EXPECT_TRUE(equipo_->agenteConocido());
  equipo_->plazoDeCorte = std::chrono::milliseconds(30);
  equipo_->desconectarDelAgente(QStringLiteral("s1"));
  equipo_->desconectarDelAgente(QStringLiteral("s1"));  // one request only
  EXPECT_FALSE(equipo_->cortando(QStringLiteral("s1")));  // not written yet
  ASSERT_TRUE(esperar([&] { return equipo_->cortando(QStringLiteral("s1")); }));
  EXPECT_TRUE(fsys::exists(peticion));
  EXPECT_EQ(puente_->vigia().intentosDeCorte(), 1);
  // The mark lapses after its time; the next agent notice without s2 drops its mark.
  ASSERT_TRUE(esperar([&] { return !equipo_->cortando(QStringLiteral("s1")); }));

  // A request that cannot be written leaves the row as it was.
  fsys::remove_all(raiz_ / "agente");
  std::ofstream(raiz_ / "agente") << "no es una carpeta";
  equipo_->desconectarDelAgente(QStringLiteral("s2"));
  ASSERT_TRUE(esperar([&] { return puente_->vigia().intentosDeCorte() == 2; }));
  vuelta();
  EXPECT_FALSE(equipo_->cortando(QStringLiteral("s2")));
  fsys::remove(raiz_ / "agente");
  fsys::create_directories(raiz_ / "agente");

  equipo_->plazoDeCorte = std::chrono::milliseconds(60000);
  equipo_->desconectarDelAgente(QStringLiteral("s2"));
  ASSERT_TRUE(esperar([&] { return equipo_->cortando(QStringLiteral("s2")); }));
  aviso(AvisoAgente{conSesiones({"s1"}), true});
  EXPECT_FALSE(equipo_->cortando(QStringLiteral("s2")));
  EXPECT_TRUE(equipo_->configurable());
}

TEST(ContrasenaDeAcceso, Checks) {
  struct C {
    std::string p, r;
    const char* error;
  };
  const C casos[] = {
      {"1234567", "1234567", "Usa al menos 8 caracteres."},
      {"ñáéíóúüç", "ñáéíóúüç", nullptr},
      {"12345678", "12345679", "Las dos contraseñas no coinciden."},
      {std::string(256, 'a'), std::string(256, 'a'), nullptr},
      {std::string(257, 'a'), std::string(257, 'a'), "La contraseña no puede pasar de 256 bytes."},
      {std::string(129, 'a') + std::string(64, 'a') + "\xC3\xB1" + std::string(62, 'a'),
       std::string(129, 'a') + std::string(64, 'a') + "\xC3\xB1" + std::string(62, 'a'),
       "La contraseña no puede pasar de 256 bytes."},
  };
  for (const auto& c : casos) {
    auto e = validarContrasenaDeAcceso(SecretBytes(std::string_view(c.p)), SecretBytes(std::string_view(c.r)));
    if (c.error == nullptr) {
      EXPECT_FALSE(e) << c.p;
    } else {
      ASSERT_TRUE(e) << c.p;
      EXPECT_EQ(e->toStdString(), c.error);
    }
  }
}

TEST(EstadoDeVisor, TokensAndPasswordVerdicts) {
  EXPECT_EQ(intencionDe(QStringLiteral("estableciendo intent=view os=linux")), QStringLiteral("view"));
  EXPECT_FALSE(intencionDe(QStringLiteral("estableciendo xintent=view intent=")));
  EXPECT_EQ(intencionDe(QStringLiteral("activa\tintent=control intent=view")), QStringLiteral("control"));
  struct C {
    const char* estado;
    const char* mensaje;  // nullptr: none
  };
  const C casos[] = {
      {"contraseña", nullptr},
      {"contraseña resultado=bad", "Contraseña incorrecta."},
      {"contraseña resultado=bad espera=30", "Contraseña incorrecta. Espera 30 s antes de volver a intentarlo."},
      {"contraseña resultado=backoff espera=121", "Demasiado pronto: espera 3 min antes de volver a intentarlo."},
      {"contraseña resultado=locked espera=600",
       "Acceso bloqueado por demasiados intentos fallidos. Vuelve a intentarlo en 10 min."},
      {"contraseña resultado=locked espera=120",
       "Acceso bloqueado por demasiados intentos fallidos. Vuelve a intentarlo en 2 min."},
      {"contraseña resultado=unavailable", "Este equipo no tiene contraseña de acceso configurada."},
      {"contraseña resultado=raro espera=x", "El equipo no aceptó la contraseña (raro)."},
  };
  for (const auto& c : casos) {
    auto p = PeticionDeContrasena::deEstado(QString::fromUtf8(c.estado));
    ASSERT_TRUE(p) << c.estado;
    if (c.mensaje == nullptr) {
      EXPECT_FALSE(p->mensaje()) << c.estado;
    } else {
      EXPECT_EQ(p->mensaje()->toStdString(), c.mensaje);
    }
  }
  EXPECT_TRUE(PeticionDeContrasena::deEstado(QStringLiteral("contraseña resultado=unavailable"))->imposible());
  EXPECT_FALSE(PeticionDeContrasena::deEstado(QStringLiteral("Contraseña resultado=bad")));
  EXPECT_FALSE(PeticionDeContrasena::deEstado(QStringLiteral("activa")));
}

}  // namespace
}  // namespace varko::app
