// Input mapping: buttons, pointer, wheel, Command keys, the paste shortcut,
// the state text's readers and the Qt events read through the key table.
#include "varko/app/entrada.hpp"

#include <QKeyEvent>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "varko/app/entrada_qt.hpp"

namespace varko::app {
namespace {

using Cambios = std::vector<std::pair<int, bool>>;

TEST(Entrada, ButtonsPointerAndWheel) {
  EXPECT_EQ(cambiosDeBotones(1, 3), (Cambios{{1, true}}));
  EXPECT_EQ(cambiosDeBotones(3, 0), (Cambios{{0, false}, {1, false}}));
  EXPECT_EQ(cambiosDeBotones(0, 32), Cambios{});
  EXPECT_EQ(cambiosDeBotones(0, 16 | 4), (Cambios{{2, true}, {4, true}}));

  struct N {
    double p, t;
    int v;
  };
  for (auto [p, t, v] : {N{0, 0, 0}, N{-5, 100, 0}, N{50, 100, 32768}, N{100, 100, 65535}, N{150, 100, 65535}, N{1, -3, 0}}) {
    EXPECT_EQ(normalizar(p, t), v) << p << "/" << t;
  }
  EXPECT_EQ(ruedaDeScroll(0, 10), (std::pair{0, -12}));
  EXPECT_EQ(ruedaDeScroll(0, 0.4), (std::pair{0, 0}));
  EXPECT_EQ(ruedaDeScroll(5000, 0), (std::pair{1200, 0}));
  EXPECT_EQ(ruedaDeScroll(0, -5000), (std::pair{0, 1200}));
}

TEST(Entrada, CommandKeysAndPaste) {
  EXPECT_FALSE(cmdViajaComoControl(std::nullopt, true));
  EXPECT_FALSE(cmdViajaComoControl(QStringLiteral("macos"), true));
  EXPECT_TRUE(cmdViajaComoControl(QStringLiteral("linux"), true));
  EXPECT_FALSE(cmdViajaComoControl(QStringLiteral("linux"), false));
  const std::array<PasoDeTecla, 4> pc{PasoDeTecla{224, true, 2}, {25, true, 2}, {25, false, 2}, {224, false, 0}};
  EXPECT_EQ(atajoDePegarRemoto(std::nullopt), pc);
  EXPECT_EQ(atajoDePegarRemoto(QStringLiteral("windows")), pc);
  const std::array<PasoDeTecla, 4> mac{PasoDeTecla{227, true, 8}, {25, true, 8}, {25, false, 8}, {227, false, 0}};
  EXPECT_EQ(atajoDePegarRemoto(QStringLiteral("macos")), mac);
  EXPECT_TRUE(esAtajoDePegar(false, true, false, Qt::Key_V));
  EXPECT_TRUE(esAtajoDePegar(false, false, true, Qt::Key_V));
  EXPECT_FALSE(esAtajoDePegar(true, false, true, Qt::Key_V));
  EXPECT_FALSE(esAtajoDePegar(false, false, false, Qt::Key_V));
  EXPECT_FALSE(esAtajoDePegar(false, true, false, Qt::Key_C));
}

TEST(Entrada, StateTextReaders) {
  struct Caso {
    const char* texto;
    std::optional<QString> os;
    bool sas;
    std::vector<int> mons;
  };
  const std::vector<Caso> casos{
      {"activa mons=3,1,2 os=linux sas=1", QStringLiteral("linux"), true, {3, 1, 2}},
      {"activa os=Linux", std::nullopt, false, {}},
      {"activa os=mAC", QStringLiteral("m"), false, {}},
      {"activa sas=11", std::nullopt, false, {}},
      {"activa xsas=1 bmons=1", std::nullopt, false, {}},
      {"sas=1", std::nullopt, true, {}},
      {"activa\tmons=7", std::nullopt, false, {7}},
  };
  for (const auto& c : casos) {
    const QString t = QString::fromUtf8(c.texto);
    EXPECT_EQ(sistemaRemoto(t), c.os) << c.texto;
    EXPECT_EQ(admiteSas(t), c.sas) << c.texto;
    EXPECT_EQ(monitoresDe(t), c.mons) << c.texto;
    EXPECT_EQ(monitorPrimario(t), c.mons.empty() ? std::nullopt : std::optional<int>(c.mons.front())) << c.texto;
  }
}

TEST(EntradaQt, KeysThroughTheKeyTable) {
  // X keycode 38 is evdev 30, the A key: usage 4.
  QKeyEvent a(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, 38, 0, 0x02 | 0x10, QStringLiteral("A"));
  EXPECT_EQ(usoDeTecla(a), 4);
  EXPECT_EQ(nombreDeTecla(a).toStdString(), "A");
  EXPECT_EQ(modsDeTecla(a), kModShift | kModCaps | kModNum);
  QKeyEvent sinCodigo(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, 0, 0, 0, QStringLiteral("\r"));
  EXPECT_EQ(usoDeTecla(sinCodigo), 0);
  EXPECT_EQ(nombreDeTecla(sinCodigo).toStdString(), "Enter");
  // Super (keycode 133, evdev 125): Left GUI, and Meta counts from its press.
  QKeyEvent super(QEvent::KeyPress, Qt::Key_Super_L, Qt::NoModifier, 133, 0, 0);
  EXPECT_EQ(usoDeTecla(super), 227);
  EXPECT_EQ(modsDeTecla(super), kModCommand);
  QKeyEvent suelta(QEvent::KeyRelease, Qt::Key_Super_L, Qt::MetaModifier, 133, 0, 0);
  EXPECT_EQ(modsDeTecla(suelta), 0);
  // Caps Lock pressed: X still reports the old state.
  QKeyEvent caps(QEvent::KeyPress, Qt::Key_CapsLock, Qt::NoModifier, 66, 0, 0);
  EXPECT_EQ(modsDeTecla(caps), kModCaps);
  QKeyEvent altgr(QEvent::KeyPress, Qt::Key_AltGr, Qt::GroupSwitchModifier, 108, 0, 0);
  EXPECT_EQ(modsDeTecla(altgr), kModAlt);
}

TEST(EntradaQt, WheelNotchTowardTheUserIsMinus120) {
  const auto rueda = [](QPoint angulo, Qt::KeyboardModifiers m) {
    QWheelEvent e(QPointF(1, 1), QPointF(1, 1), QPoint(), angulo, Qt::NoButton, m, Qt::NoScrollPhase, false);
    return pasosDeRueda(e);
  };
  EXPECT_EQ(rueda(QPoint(0, -120), Qt::NoModifier), (std::pair{0, -120}));
  EXPECT_EQ(rueda(QPoint(0, 120), Qt::NoModifier), (std::pair{0, 120}));
  EXPECT_EQ(rueda(QPoint(120, 0), Qt::NoModifier), (std::pair{-120, 0}));
  // With Alt, Qt's xcb plugin reports the vertical wheel as horizontal.
  EXPECT_EQ(rueda(QPoint(-120, 0), Qt::AltModifier), (std::pair{0, -120}));
}

}  // namespace
}  // namespace varko::app
