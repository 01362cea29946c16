#include "pestanas_de_sesion.hpp"

#include <QKeyEvent>
#include <QQuickWindow>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "filtro_de_atajos.hpp"

namespace varko::app::sesion {
namespace {

TEST(Pestanas, OpeningFocusesALiveTabAndReplacesAFinishedOneInPlace) {
  Pestanas m;
  auto* a = m.abrir(QStringLiteral("Oficina"), 123456789);
  auto* b = m.abrir(QStringLiteral("Casa"), 987654321);
  EXPECT_EQ(a->id(), 1);
  EXPECT_EQ(b->id(), 2);
  EXPECT_EQ(m.indice(), 2);
  EXPECT_EQ(b->destino(), QStringLiteral("987654321"));

  // Live: focused, unchanged, no second tab.
  EXPECT_EQ(m.abrir(QStringLiteral("Otro nombre"), 123456789), a);
  EXPECT_EQ(a->nombre(), QStringLiteral("Oficina"));
  EXPECT_EQ(m.cuantas(), 2);
  EXPECT_EQ(m.indice(), 1);

  // Closed: a new tab with a new id at the same position; the old one is deaf.
  a->informar(FasePestana::cerrada, QStringLiteral("el equipo cerró la sesión"));
  EXPECT_EQ(a->descripcion(), QStringLiteral("Cerrada: el equipo cerró la sesión"));
  QPointer<PestanaDeSesion> vieja(a);
  auto* c = m.abrir(QStringLiteral("Oficina"), 123456789);
  EXPECT_EQ(c->id(), 3);
  EXPECT_EQ(m.en(0), c);
  EXPECT_EQ(m.actual(), c);
  ASSERT_TRUE(vieja);
  EXPECT_TRUE(vieja->retirada());
  vieja->informar(FasePestana::activa);
  EXPECT_EQ(vieja->fase(), FasePestana::cerrada);

  // Closing the current tab shows home; closing another keeps the current.
  m.enfocar(b);
  m.cerrar(c);
  EXPECT_EQ(m.actual(), b);
  m.cerrar(b);
  EXPECT_EQ(m.actual(), nullptr);
  m.cerrar(b);  // gone already
  EXPECT_EQ(m.cuantas(), 0);
}

TEST(Pestanas, MovingWrapsThroughHomeAndIgnoresPositionsOutOfRange) {
  Pestanas m;
  auto* a = m.abrir(QStringLiteral("A"), 111111111);
  auto* b = m.abrir(QStringLiteral("B"), 222222222);
  m.irA(0);
  m.avanzar(1);
  EXPECT_EQ(m.actual(), a);
  m.avanzar(1);
  EXPECT_EQ(m.actual(), b);
  m.avanzar(1);
  EXPECT_EQ(m.actual(), nullptr);
  m.avanzar(-1);
  EXPECT_EQ(m.actual(), b);
  m.irA(3);
  m.irA(-1);
  EXPECT_EQ(m.actual(), b);
  QSignalSpy cambios(&m, &Pestanas::cambio);
  m.renombrar(111111111, QStringLiteral("A2"));
  m.renombrar(111111111, QStringLiteral("A2"));
  EXPECT_EQ(a->nombre(), QStringLiteral("A2"));
  EXPECT_EQ(cambios.count(), 1);
}

TEST(Pestanas, ReportsThatChangeNothingAreNotTold) {
  Pestanas m;
  auto* a = m.abrir(QStringLiteral("A"), 111111111);
  QSignalSpy cambios(a, &PestanaDeSesion::cambio);
  a->informar(FasePestana::conectando);
  a->informar(FasePestana::activa, std::nullopt, true);
  a->informar(FasePestana::activa, std::nullopt, true);
  EXPECT_EQ(cambios.count(), 1);
  EXPECT_TRUE(a->envioEnCurso());
}

// The shortcut table, with and without the session taking the keyboard.
TEST(AtajoDePestana, FollowsTheTableWithAndWithoutKeyboardCapture) {
  using A = AtajoDePestana;
  struct Fila {
    const char* nombre;
    bool alt, control, meta, shift;
    int tecla;
    std::optional<A> libre, tomado;
  };
  const A sig{A::siguiente}, ant{A::anterior}, cer{A::cerrar};
  const Fila filas[] = {
      {"Ctrl+Alt+Shift+Right", true, true, false, true, Qt::Key_Right, sig, sig},
      {"Ctrl+Alt+Shift+Left", true, true, false, true, Qt::Key_Left, ant, ant},
      {"Ctrl+Alt+Shift+Super+Right", true, true, true, true, Qt::Key_Right, std::nullopt, std::nullopt},
      {"Ctrl+Tab", false, true, false, false, Qt::Key_Tab, sig, std::nullopt},
      {"Ctrl+Shift+Tab (Backtab)", false, true, false, true, Qt::Key_Backtab, ant, std::nullopt},
      {"Ctrl+Alt+Tab", true, true, false, false, Qt::Key_Tab, std::nullopt, std::nullopt},
      {"Ctrl+W", false, true, false, false, Qt::Key_W, cer, std::nullopt},
      {"Super+W", false, false, true, false, Qt::Key_W, cer, std::nullopt},
      {"Ctrl+Super+W", false, true, true, false, Qt::Key_W, std::nullopt, std::nullopt},
      {"Ctrl+Shift+W", false, true, false, true, Qt::Key_W, std::nullopt, std::nullopt},
      {"Ctrl+1", false, true, false, false, Qt::Key_1, A{A::ir, 0}, std::nullopt},
      {"Super+9", false, false, true, false, Qt::Key_9, A{A::ir, 8}, std::nullopt},
      {"Ctrl+0", false, true, false, false, Qt::Key_0, std::nullopt, std::nullopt},
      {"W", false, false, false, false, Qt::Key_W, std::nullopt, std::nullopt},
      {"Right", false, false, false, false, Qt::Key_Right, std::nullopt, std::nullopt},
  };
  for (const auto& f : filas) {
    EXPECT_EQ(atajoDePestana(f.alt, f.control, f.meta, f.shift, f.tecla, false), f.libre) << f.nombre;
    EXPECT_EQ(atajoDePestana(f.alt, f.control, f.meta, f.shift, f.tecla, true), f.tomado) << f.nombre;
  }
}

TEST(FiltroDeAtajos, SeesKeysBeforeTheFocusedItemAndActsOnKeyDownOnly) {
  QQuickWindow ventana;
  Pestanas m;
  FiltroDeAtajos filtro(&ventana, &m);
  QSignalSpy cierres(&filtro, &FiltroDeAtajos::cerrarPestana);
  auto tecla = [&](QEvent::Type t, int k, Qt::KeyboardModifiers mods, bool repite = false) {
    QKeyEvent e(t, k, mods, QString(), repite);
    return filtro.eventFilter(&ventana, &e);
  };
  // No session tab: nothing is a shortcut.
  EXPECT_FALSE(tecla(QEvent::KeyPress, Qt::Key_Tab, Qt::ControlModifier));

  auto* a = m.abrir(QStringLiteral("A"), 111111111);
  m.abrir(QStringLiteral("B"), 222222222);
  m.irA(0);
  EXPECT_TRUE(tecla(QEvent::KeyPress, Qt::Key_Tab, Qt::ControlModifier));
  EXPECT_EQ(m.actual(), a);
  EXPECT_TRUE(tecla(QEvent::KeyRelease, Qt::Key_Tab, Qt::ControlModifier));
  EXPECT_TRUE(tecla(QEvent::KeyPress, Qt::Key_Tab, Qt::ControlModifier, true));
  EXPECT_EQ(m.actual(), a);
  // The keypad's digits are not shortcuts.
  EXPECT_FALSE(tecla(QEvent::KeyPress, Qt::Key_1, Qt::ControlModifier | Qt::KeypadModifier));
  EXPECT_TRUE(tecla(QEvent::KeyPress, Qt::Key_1, Qt::ControlModifier));
  EXPECT_EQ(m.actual(), nullptr);
  EXPECT_TRUE(tecla(QEvent::KeyPress, Qt::Key_5, Qt::MetaModifier));  // out of range: handled, nothing
  EXPECT_EQ(m.actual(), nullptr);
  m.irA(1);

  // Taking the keyboard: Ctrl+W goes to the remote, the arrows still switch.
  a->setTomaTeclado(true);
  EXPECT_FALSE(tecla(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier));
  EXPECT_TRUE(tecla(QEvent::KeyPress, Qt::Key_Right, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier));
  EXPECT_EQ(m.indice(), 2);
  EXPECT_TRUE(tecla(QEvent::KeyPress, Qt::Key_W, Qt::MetaModifier));
  ASSERT_EQ(cierres.count(), 1);
  EXPECT_EQ(cierres[0][0].value<PestanaDeSesion*>(), m.en(1));

  // Under a dialog nothing is a shortcut.
  filtro.setArriba(false);
  EXPECT_FALSE(tecla(QEvent::KeyPress, Qt::Key_Tab, Qt::ControlModifier));
}

}  // namespace
}  // namespace varko::app::sesion
