// This computer hosting through the session bridge, against the real
// sidecar programs and the stand-in service: the host is the bridge's own
// sidecar on a private X server, the viewer the harness's sidecar. Deadlines
// are read on the model's injected clock.
#include <QEventLoop>
#include <QTimer>

#include "varko/app/session_bridge.hpp"
#include "varko/app/this_computer.hpp"
// Last: it brings Xlib's macros.
#include "e2e_harness.hpp"

namespace varko::e2e {
namespace {

bool esperarQt(const std::function<bool()>& hasta, int ms = 40000) {
  for (int i = 0; i < ms / 20 && !hasta(); ++i) {
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return hasta();
}

class EsteEquipoE2e : public SidecarE2e {
 protected:
  void SetUp() override {
    SidecarE2e::SetUp();
    home_ = app_environment("equipo");
  }
  fsys::path home_;
};

TEST_F(EsteEquipoE2e, HostsRequestsSessionsAccessAndTheAgent) {
  QDateTime ahora = QDateTime::fromSecsSinceEpoch(1700000000);
  app::PuenteDeSesion puente;
  app::EsteEquipo equipo(&puente, [&] { return ahora; });
  int accesos = 0;
  QObject::connect(&puente, &app::PuenteDeSesion::aviso, [&](const app::AvisoLocal& a) {
    accesos += std::holds_alternative<app::AvisoAcceso>(a) ? 1 : 0;
  });
  puente.arrancar(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("clave-ana")));
  ASSERT_TRUE(esperarQt([&] { return equipo.estado() && equipo.estado()->ready; })) << "the host is ready";
  const std::string display = equipo.estado()->displayId.toStdString();

  start(viewer_, "visor", false);
  sign_in(viewer_, "ana@example.test", "clave-ana");
  App& visor = *viewer_.app;

  // A request for "view" answered with full control is sent as "view".
  visor.send(R"({"cmd":"connect","session":"v1","target":")" + display + R"(","intent":"view"})");
  ASSERT_TRUE(esperarQt([&] { return equipo.peticiones().size() == 1; }));
  const app::PeticionEntrante p = equipo.peticiones().at(0);
  EXPECT_EQ(p.sesion.requested, QStringLiteral("view"));
  const qint64 plazo = p.sesion.timeoutS.value_or(60);
  EXPECT_EQ(p.quedan(ahora), plazo);
  EXPECT_EQ(p.quedan(ahora.addMSecs(plazo * 1000 - 500)), 1);
  EXPECT_EQ(p.quedan(ahora.addSecs(plazo)), 0);
  equipo.responder(p.sesion.session, app::RespuestaEntrante::controlTotal);
  ASSERT_TRUE(esperarQt([&] {
    return equipo.conectados().size() == 1 && equipo.conectados().at(0).phase == app::FaseEntrante::activa;
  }));
  EXPECT_TRUE(equipo.peticiones().isEmpty());
  EXPECT_EQ(equipo.conectados().at(0).intent, QStringLiteral("view"));
  const std::string activa = next_state(visor, "v1", "activa");
  EXPECT_NE(activa.find("intent=view"), std::string::npos) << activa;

  // Ending it from here.
  equipo.desconectar(p.sesion.session);
  ASSERT_TRUE(esperarQt([&] { return equipo.conectados().isEmpty(); }));

  // The access password: one command at a time.
  equipo.fijarAcceso(SecretBytes(std::string_view("clave-de-acceso")));
  EXPECT_TRUE(equipo.ocupado());
  equipo.fijarAcceso(SecretBytes(std::string_view("otra-clave-de-acceso")));
  ASSERT_TRUE(esperarQt([&] { return !equipo.ocupado(); }));
  ASSERT_TRUE(equipo.resultado());
  EXPECT_TRUE(equipo.resultado()->ok) << equipo.resultado()->mensaje().value_or(QString()).toStdString();
  EXPECT_EQ(accesos, 1);
  EXPECT_EQ(app::validarContrasenaDeAcceso(SecretBytes(std::string_view("corta")), SecretBytes(std::string_view("corta"))),
            QStringLiteral("Usa al menos 8 caracteres."));

  // An agent installed meanwhile takes the connections over.
  const fsys::path unidad = home_ / ".config" / "systemd" / "user" / "varko-agent.service";
  fsys::create_directories(unidad.parent_path());
  std::ofstream(unidad) << "[Unit]\n";
  fsys::create_directories(home_ / ".local" / "share" / "varko");
  std::ofstream(home_ / ".local" / "share" / "varko" / "status.json") << R"({"device":"online"})";
  puente.vigia().sondear();
  ASSERT_TRUE(esperarQt([&] {
    return equipo.estado() && equipo.estado()->texto() == QStringLiteral("Las conexiones las recibe el agente de este equipo");
  }));
  ASSERT_TRUE(equipo.agente());
  EXPECT_EQ(equipo.agente()->device, QStringLiteral("online"));

  bool cerrado = false;
  puente.cerrar([&] { cerrado = true; });
  ASSERT_TRUE(esperarQt([&] { return cerrado; }));
}

}  // namespace
}  // namespace varko::e2e
