#include "pantalla_de_sesion.hpp"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "canal_de_prueba.hpp"

namespace varko::app::sesion {
namespace {

using testing::CanalDePrueba;

TEST(EstadoDeSesion, StatusLinesAndCloseReasons) {
  const std::pair<const char*, const char*> filas[] = {
      {"activa ruta=Direct", "Conectado · ruta directa"},
      {"activa ruta=Relay intent=view", "Sólo ver: el equipo no te dio control · Conectado · ruta por relay"},
      {"activa ruta=Mixta", "Conectado · ruta Mixta"},
      {"activa", "Conectado"},
      {"estableciendo", "Estableciendo conexión…"},
      {"contraseña resultado=bad", "El equipo pide contraseña de acceso"},
      {"cerrada motivo=PeerClosed(3)", "Sesión cerrada (el equipo cerró la sesión)"},
      {"cerrada motivo=Rejected", "Sesión cerrada (el equipo no aceptó la conexión)"},
      {"cerrada motivo=LocalClose", "Sesión cerrada (cerrada desde aquí)"},
      {"cerrada motivo=Duration", "Sesión cerrada (se alcanzó la duración máxima de la sesión)"},
      {"cerrada motivo=Timeout", "Sesión cerrada (Timeout)"},
      {"cerrada", "Sesión cerrada (sin motivo)"},
      {"otra cosa", "otra cosa"},
  };
  for (const auto& [t, want] : filas) EXPECT_EQ(describirEstado(QString::fromUtf8(t)), QString::fromUtf8(want)) << t;
  EXPECT_EQ(idEspaciado(QStringLiteral("123456789")), QStringLiteral("123 456 789"));
  EXPECT_EQ(idEspaciado(QStringLiteral("1234")), QStringLiteral("1 234"));
}

struct Sala {
  Pestanas pestanas;
  PestanaDeSesion* pestana = pestanas.abrir(QStringLiteral("Oficina"), 123456789);
  std::shared_ptr<CanalDePrueba> canal = std::make_shared<CanalDePrueba>();
  std::unique_ptr<PantallaDeSesion> pantalla = std::make_unique<PantallaDeSesion>(&pestanas, pestana);
  QString destino;

  void abrir(std::optional<QString> sinVideo = std::nullopt) {
    pantalla->iniciar(
        [this](const QString& d, auto hecho) {
          destino = d;
          hecho(PantallaDeSesion::Canal(canal));
        },
        std::move(sinVideo));
  }
};

TEST(PantallaDeSesion, OpensAndFollowsTheSessionIntoItsTab) {
  Sala s;
  s.abrir();
  EXPECT_EQ(s.destino, QStringLiteral("123456789"));
  EXPECT_EQ(s.pantalla->estado(), QStringLiteral("Conectando…"));
  EXPECT_EQ(s.pestana->fase(), FasePestana::conectando);
  s.canal->estado(QStringLiteral("estableciendo"));
  EXPECT_EQ(s.pantalla->estado(), QStringLiteral("Estableciendo conexión…"));
  s.canal->estado(QStringLiteral("activa ruta=Relay intent=view"));
  EXPECT_EQ(s.pestana->fase(), FasePestana::soloVer);
  s.canal->estado(QStringLiteral("activa ruta=Direct intent=control"));
  EXPECT_EQ(s.pestana->fase(), FasePestana::activa);
  s.pantalla->setEnfocada(true);
  EXPECT_TRUE(s.pestana->tomaTeclado());
  s.pantalla->setEnVista(false);
  EXPECT_FALSE(s.pestana->tomaTeclado());
  s.canal->estado(QStringLiteral("cerrada motivo=PeerClosed"));
  EXPECT_EQ(s.pestana->descripcion(), QStringLiteral("Cerrada: el equipo cerró la sesión"));
  EXPECT_FALSE(s.pestana->tomaTeclado());
  // The session layer losing the sidecar afterwards keeps the reason.
  emit s.canal->terminado();
  EXPECT_EQ(s.pestana->descripcion(), QStringLiteral("Cerrada: el equipo cerró la sesión"));
  s.pantalla.reset();
  EXPECT_EQ(s.canal->cierres, 1);
}

TEST(PantallaDeSesion, ErrorsFailBeforeAStateAndAreANoticeAfterIt) {
  Sala s;
  s.abrir();
  emit s.canal->evento(ErrorEvent{QStringLiteral("el equipo no está conectado"), QStringLiteral("s1"), std::nullopt});
  EXPECT_EQ(s.pestana->fase(), FasePestana::fallida);
  const ErrorEvent e{QStringLiteral("el equipo no está conectado"), {}, {}};
  EXPECT_EQ(s.pestana->descripcion(), QStringLiteral("No se abrió: ") + e.texto());

  Sala t;
  t.abrir();
  t.canal->estado(QStringLiteral("estableciendo"));
  emit t.canal->evento(ErrorEvent{QStringLiteral("ruido"), QStringLiteral("s1"), std::nullopt});
  EXPECT_EQ(t.pestana->fase(), FasePestana::conectando);
  EXPECT_TRUE(t.pantalla->avisoVisible().contains(QStringLiteral("ruido")));
}

TEST(PantallaDeSesion, OpeningThatFailsInAnyWayShowsTheFailure) {
  struct Fila {
    const char* nombre;
    PantallaDeSesion::Abridor abridor;
    const char* fallo;
  };
  const Fila filas[] = {
      {"sin puente", PantallaDeSesion::sobreElPuente(nullptr), "El puente de sesión no está disponible"},
      {"error de la capa", [](const QString&, auto h) { h(err(QStringLiteral("el sidecar no está en marcha"))); },
       "el sidecar no está en marcha"},
      {"canal vacío", [](const QString&, auto h) { h(PantallaDeSesion::Canal()); }, "El puente de sesión se cerró"},
      {"excepción", [](const QString&, auto) { throw std::runtime_error("bad_alloc"); }, "bad_alloc"},
  };
  for (const auto& f : filas) {
    Pestanas m;
    auto* p = m.abrir(QStringLiteral("X"), 123456789);
    PantallaDeSesion pantalla(&m, p);
    pantalla.iniciar(f.abridor);
    EXPECT_EQ(pantalla.fallo(), QString::fromUtf8(f.fallo)) << f.nombre;
    EXPECT_EQ(p->fase(), FasePestana::fallida) << f.nombre;
  }
}

TEST(PantallaDeSesion, LosingTheSidecarClosesASessionThatHadAStateAndFailsOneThatNeverHadOne) {
  Sala antes;
  antes.abrir();
  emit antes.canal->terminado();
  EXPECT_EQ(antes.pestana->descripcion(), QStringLiteral("No se abrió: El puente de sesión se cerró"));

  Sala durante;
  durante.abrir();
  durante.canal->estado(QStringLiteral("activa ruta=Direct"));
  emit durante.canal->terminado();
  EXPECT_EQ(durante.pestana->descripcion(), QStringLiteral("Cerrada: El puente de sesión se cerró"));
  EXPECT_FALSE(durante.pantalla->activa());
}

TEST(PantallaDeSesion, TheNoVideoNoticeStaysWhenTheSessionTurnsActive) {
  Sala s;
  s.abrir(QStringLiteral("sin complemento"));
  s.canal->estado(QStringLiteral("activa ruta=Direct"));
  EXPECT_EQ(s.pantalla->sinVideo(), QStringLiteral("Sin vídeo: sin complemento"));
  EXPECT_EQ(s.pantalla->avisoVisible(), QStringLiteral("Sin vídeo: sin complemento"));
}

TEST(PantallaDeSesion, PasswordPromptWaitsForTheTabAndSendsOrCloses) {
  Sala s;
  s.abrir();
  QSignalSpy cierre(s.pantalla.get(), &PantallaDeSesion::pideCierre);
  s.pantalla->setEnVista(false);
  s.canal->estado(QStringLiteral("contraseña"));
  EXPECT_EQ(s.pestana->fase(), FasePestana::contrasena);
  EXPECT_FALSE(s.pantalla->preguntaAbierta());
  s.pantalla->setEnVista(true);
  ASSERT_TRUE(s.pantalla->preguntaAbierta());
  EXPECT_EQ(s.pantalla->mensajeDeContrasena(), QString());
  s.pantalla->responderContrasena(QStringLiteral(" clave con blancos "));
  EXPECT_EQ(s.canal->enviados, QStringList{QStringLiteral("contrasena  clave con blancos ")});
  EXPECT_EQ(s.pantalla->estado(), QStringLiteral("Comprobando la contraseña…"));
  s.canal->estado(QStringLiteral("contraseña resultado=bad"));
  ASSERT_TRUE(s.pantalla->preguntaAbierta());
  EXPECT_FALSE(s.pantalla->mensajeDeContrasena().isEmpty());
  s.pantalla->cancelarContrasena();
  EXPECT_EQ(cierre.count(), 1);
}

TEST(PantallaDeSesion, ATabClosedWhileOpeningKeepsNoSession) {
  Pestanas m;
  auto* p = m.abrir(QStringLiteral("X"), 123456789);
  auto canal = std::make_shared<CanalDePrueba>();
  std::function<void(PantallaDeSesion::Abierto)> pendiente;
  {
    PantallaDeSesion pantalla(&m, p);
    pantalla.iniciar([&](const QString&, auto h) { pendiente = std::move(h); });
  }
  pendiente(PantallaDeSesion::Canal(canal));
  EXPECT_EQ(canal->cierres, 1);
}

}  // namespace
}  // namespace varko::app::sesion

namespace varko::app::sesion {
namespace {

TEST(PantallaDeSesion, WithoutTheVideoPluginTheSessionOpensWithItsNotice) {
  Pestanas m;
  auto* p = m.abrir(QStringLiteral("X"), 123456789);
  auto canal = std::make_shared<testing::CanalDePrueba>();
  PantallaDeSesion pantalla(&m, p);
  pantalla.iniciarConVideo([&](const QString&, auto h) { h(PantallaDeSesion::Canal(canal)); });
  for (int i = 0; i < 20 && pantalla.estado() != QStringLiteral("Conectando…"); ++i) QCoreApplication::processEvents();
  EXPECT_EQ(pantalla.estado(), QStringLiteral("Conectando…"));
  EXPECT_TRUE(pantalla.sinVideo().startsWith(QStringLiteral("Sin vídeo: "))) << pantalla.sinVideo().toStdString();
  EXPECT_EQ(VarkoVideo::vivos(), 0u);
}

}  // namespace
}  // namespace varko::app::sesion
