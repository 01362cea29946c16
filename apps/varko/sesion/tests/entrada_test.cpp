#include <QKeyEvent>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "canal_de_prueba.hpp"
#include "pantalla_de_sesion.hpp"

namespace varko::app::sesion {
namespace {

// Qt's own modifier keys arrive with the state before them: QKeyEvent flips
// their bit itself.
// X keycodes (evdev + 8) of the keys used below.
constexpr quint32 kXSuperIzq = 133, kXControlIzq = 37, kXC = 54, kXV = 55, kXA = 38;

struct Tecla {
  QEvent::Type tipo;
  int key;
  Qt::KeyboardModifiers mods;
  quint32 scan;
  const char* texto = "";
  bool repite = false;
};

struct Mando {
  Pestanas pestanas;
  PestanaDeSesion* pestana = pestanas.abrir(QStringLiteral("Oficina"), 123456789);
  std::shared_ptr<testing::CanalDePrueba> canal = std::make_shared<testing::CanalDePrueba>();
  PantallaDeSesion pantalla{&pestanas, pestana};
  std::vector<std::function<void()>> demoras;
  std::optional<QString> portapapeles = QStringLiteral("hola");
  QStringList escritos;

  explicit Mando(const char* estado) {
    pantalla.setDemora([this](int, std::function<void()> p) { demoras.push_back(std::move(p)); });
    pantalla.setPortapapeles(PortapapelesSync([this](auto h) { h(true, portapapeles); },
                                              [this](const QString& t, auto h) {
                                                escritos << t;
                                                h(true);
                                              }));
    pantalla.iniciar([this](const QString&, auto h) { h(PantallaDeSesion::Canal(canal)); });
    canal->estado(QString::fromUtf8(estado));
  }
  bool pulsar(const Tecla& t) {
    QKeyEvent e(t.tipo, t.key, t.mods, t.scan, 0, 0, QString::fromUtf8(t.texto), t.repite);
    return pantalla.alTeclear(e);
  }
  void correrDemoras() {
    auto d = std::move(demoras);
    demoras.clear();
    for (auto& p : d) p();
  }
};

constexpr auto P = QEvent::KeyPress;
constexpr auto R = QEvent::KeyRelease;

// Synthetic key events in, the key messages that go out.
TEST(EntradaDeTeclas, KeyEventsBecomeKeyMessages) {
  struct Fila {
    const char* nombre;
    const char* estado;
    std::vector<Tecla> teclas;
    QStringList enviados;
  };
  const Fila filas[] = {
      {"Super+C hacia Windows viaja como Control",
       "activa os=windows",
       {{P, Qt::Key_Super_L, {}, kXSuperIzq}, {P, Qt::Key_C, Qt::MetaModifier, kXC, "c"},
        {R, Qt::Key_C, Qt::MetaModifier, kXC, "c"}, {R, Qt::Key_Super_L, Qt::MetaModifier, kXSuperIzq}},
       {"tecla 224 Control 1 2", "tecla 6 c 1 2", "tecla 6 c 0 2", "tecla 224 Control 0 0"}},
      {"Super+C hacia macOS viaja como Command",
       "activa os=macos",
       {{P, Qt::Key_Super_L, {}, kXSuperIzq}, {P, Qt::Key_C, Qt::MetaModifier, kXC, "c"}},
       {"tecla 227 Meta 1 8", "tecla 6 c 1 8"}},
      {"hacia un sistema desconocido, como se pulsó",
       "activa",
       {{P, Qt::Key_Super_L, {}, kXSuperIzq}},
       {"tecla 227 Meta 1 8"}},
      {"Control y una letra con Mayúsculas",
       "activa os=linux",
       {{P, Qt::Key_Control, {}, kXControlIzq}, {P, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier, kXA, "A"}},
       {"tecla 224 Control 1 2", "tecla 4 A 1 3"}},
      {"una tecla soltada que nunca bajó no se envía", "activa os=linux", {{R, Qt::Key_A, {}, kXA, "a"}}, {}},
      {"la repetición baja otra vez, su subida de X11 se descarta",
       "activa os=linux",
       {{P, Qt::Key_A, {}, kXA, "a"}, {R, Qt::Key_A, {}, kXA, "a", true}, {P, Qt::Key_A, {}, kXA, "a", true},
        {R, Qt::Key_A, {}, kXA, "a"}},
       {"tecla 4 a 1 0", "tecla 4 a 1 0", "tecla 4 a 0 0"}},
      {"sin escáner viaja el nombre", "activa os=linux", {{P, Qt::Key_Return, {}, 0, "\r"}}, {"tecla 0 Enter 1 0"}},
      {"sólo ver no envía nada", "activa os=linux intent=view", {{P, Qt::Key_A, {}, kXA, "a"}}, {}},
  };
  for (const auto& f : filas) {
    Mando m(f.estado);
    for (const auto& t : f.teclas) m.pulsar(t);
    EXPECT_EQ(m.canal->enviados, f.enviados) << f.nombre;
  }
}

TEST(EntradaDeTeclas, TabShortcutsWhileTakingTheKeyboardStayHere) {
  Mando m("activa os=linux");
  m.pantalla.setEnfocada(true);
  ASSERT_TRUE(m.pestana->tomaTeclado());
  EXPECT_TRUE(m.pulsar({P, Qt::Key_Right, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier, 114 + 8}));
  EXPECT_TRUE(m.canal->enviados.isEmpty());
  // Ctrl+W is not a shortcut then: it reaches the remote.
  m.pulsar({P, Qt::Key_W, Qt::ControlModifier, 17 + 8, "w"});
  EXPECT_EQ(m.canal->enviados, QStringList{QStringLiteral("tecla 26 w 1 2")});
}

TEST(EntradaDeTeclas, EverythingPressedIsReleasedOnBlurHideBackgroundViewOnlyAndClose) {
  const std::pair<const char*, std::function<void(Mando&)>> filas[] = {
      {"foco", [](Mando& m) { m.pantalla.setEnfocada(false); }},
      {"pestaña oculta", [](Mando& m) { m.pantalla.setEnVista(false); }},
      {"segundo plano", [](Mando& m) { m.pantalla.setEnPrimerPlano(false); }},
      {"sólo ver", [](Mando& m) { m.canal->estado(QStringLiteral("activa os=linux intent=view")); }},
      {"cierre", [](Mando& m) { m.pantalla.cerrar(); }},
  };
  for (const auto& [nombre, suceso] : filas) {
    Mando m("activa os=linux");
    m.pantalla.setEnfocada(true);
    m.pulsar({P, Qt::Key_A, {}, kXA, "a"});
    m.pantalla.alRaton(10, 10, 100, 100, 1);
    m.canal->enviados.clear();
    suceso(m);
    EXPECT_EQ(m.canal->enviados, (QStringList{QStringLiteral("boton 0 0"), QStringLiteral("tecla 4  0 0")})) << nombre;
    EXPECT_TRUE(m.pantalla.pulsadas().isEmpty()) << nombre;
    // The later physical key-up is not sent again.
    m.canal->enviados.clear();
    m.pulsar({R, Qt::Key_A, {}, kXA, "a"});
    EXPECT_TRUE(m.canal->enviados.isEmpty()) << nombre;
  }
}

TEST(EntradaDeRaton, PositionsButtonsAndWheel) {
  // The selected monitor (1) is not listed: the primary, the first listed, takes its place.
  Mando m("activa os=linux mons=2,3");
  m.pantalla.alRaton(50, 25, 100, 100, 0);
  m.pantalla.alRaton(50, 25, 100, 100, Qt::LeftButton | Qt::RightButton);
  m.pantalla.alCancelarRaton();
  QWheelEvent rueda(QPointF(1, 1), QPointF(1, 1), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  m.pantalla.alRueda(rueda);
  m.pantalla.elegirMonitor(3);
  m.pantalla.alRaton(0, 0, 100, 100, 0);
  const QStringList quiero{QStringLiteral("raton 2 32768 16384"), QStringLiteral("raton 2 32768 16384"),
                           QStringLiteral("boton 0 1"),           QStringLiteral("boton 1 1"),
                           QStringLiteral("boton 0 0"),           QStringLiteral("boton 1 0"),
                           QStringLiteral("rueda 0 120"),         QStringLiteral("monitor 3"),
                           QStringLiteral("raton 3 0 0")};
  EXPECT_EQ(m.canal->enviados, quiero);

  // View-only: nothing but the monitor choice goes out.
  Mando v("activa os=linux intent=view mons=1,2");
  int elegidos = 0;
  v.pantalla.setSelector([&](auto h) {
    ++elegidos;
    h({QStringLiteral("a.bin"), QStringLiteral("/tmp/a.bin"), std::nullopt});
  });
  v.pantalla.setEnfocada(true);
  EXPECT_FALSE(v.pulsar({P, Qt::Key_A, {}, kXA, "a"}));
  v.pantalla.elegirArchivo();
  EXPECT_EQ(elegidos, 0);
  v.pantalla.alRaton(50, 25, 100, 100, Qt::LeftButton);
  v.pantalla.alRueda(rueda);
  v.pantalla.enviarSas();
  v.pantalla.pegarEnElEquipo();
  v.pantalla.elegirMonitor(2);
  EXPECT_EQ(v.canal->enviados, QStringList{QStringLiteral("monitor 2")});
}

TEST(Pegado, TheShortcutSendsTheClipboardFirstAndQueuesKeysBehindV) {
  Mando m("activa os=linux");
  m.pulsar({P, Qt::Key_Control, {}, kXControlIzq});
  m.pulsar({P, Qt::Key_V, Qt::ControlModifier, kXV, "v"});
  m.pulsar({P, Qt::Key_A, Qt::ControlModifier, kXA, "a"});
  EXPECT_EQ(m.canal->enviados, (QStringList{QStringLiteral("tecla 224 Control 1 2"), QStringLiteral("portapapeles hola")}));
  m.correrDemoras();
  EXPECT_EQ(m.canal->enviados.mid(2), (QStringList{QStringLiteral("tecla 25 v 1 2"), QStringLiteral("tecla 4 a 1 2")}));
}

TEST(Pegado, TheButtonSaysPastedOnlyOnceTheKeysWentOut) {
  struct Fila {
    const char* nombre;
    std::optional<QString> texto;
    bool falla;
    QString dicho;
  };
  const Fila filas[] = {
      {"enviado", QStringLiteral("hola"), false, QStringLiteral("Pegado en el equipo remoto")},
      {"vacío", std::nullopt, false, QStringLiteral("No tienes texto copiado: copia algo aquí y vuelve a pulsar «Pegar»")},
      {"grande", QString(2 * 1024 * 1024, QLatin1Char('x')), false, QStringLiteral("El texto del portapapeles pasa de 1 MB")},
      {"las teclas no salen", QStringLiteral("hola"), true, QString()},
  };
  for (const auto& f : filas) {
    Mando m("activa os=windows");
    m.portapapeles = f.texto;
    QStringList dichos;
    QObject::connect(&m.pantalla, &PantallaDeSesion::dicho, [&](const QString& t) { dichos << t; });
    m.pantalla.pegarEnElEquipo();
    m.canal->falla = f.falla;
    m.correrDemoras();
    EXPECT_EQ(dichos, f.dicho.isEmpty() ? QStringList() : QStringList{f.dicho}) << f.nombre;
    if (f.nombre == std::string("enviado"))
      EXPECT_EQ(m.canal->enviados, (QStringList{QStringLiteral("portapapeles hola"), QStringLiteral("tecla 224  1 2"),
                                                QStringLiteral("tecla 25  1 2"), QStringLiteral("tecla 25  0 2"),
                                                QStringLiteral("tecla 224  0 0")}));
  }
}

TEST(Pegado, RemoteTextReachesTheLocalClipboardOnlyWhileInView) {
  Mando m("activa os=linux");
  emit m.canal->evento(ClipboardEvent{QStringLiteral("copiado allí"), QStringLiteral("s1")});
  EXPECT_EQ(m.escritos, QStringList{QStringLiteral("copiado allí")});
  EXPECT_EQ(m.pantalla.avisoPasajero(), QStringLiteral("Portapapeles del equipo copiado aquí"));
  m.pantalla.setEnVista(false);
  emit m.canal->evento(ClipboardEvent{QStringLiteral("oculto"), QStringLiteral("s1")});
  EXPECT_EQ(m.escritos.size(), 1);
}

}  // namespace
}  // namespace varko::app::sesion
