#include "varko/app/entrada_qt.hpp"

#include <QKeyEvent>
#include <QWheelEvent>

#include "varko/app/entrada.hpp"
#include "varko/input/keymap.hpp"

namespace varko::app {

int usoDeTecla(const QKeyEvent& e) {
  const quint32 sc = e.nativeScanCode();
  if (sc <= 8 || sc > 0xFFFF + 8) return 0;
  const auto* fila = input::keymap::from_evdev(static_cast<std::uint16_t>(sc - 8));
  return fila != nullptr ? fila->hid : 0;
}

QString nombreDeTecla(const QKeyEvent& e) {
  static const struct {
    int tecla;
    const char* nombre;
  } nombres[] = {
      {Qt::Key_Return, "Enter"},      {Qt::Key_Enter, "Enter"},        {Qt::Key_Tab, "Tab"},
      {Qt::Key_Backtab, "Tab"},       {Qt::Key_Escape, "Escape"},      {Qt::Key_Backspace, "Backspace"},
      {Qt::Key_Delete, "Delete"},     {Qt::Key_Insert, "Insert"},      {Qt::Key_Home, "Home"},
      {Qt::Key_End, "End"},           {Qt::Key_PageUp, "PageUp"},      {Qt::Key_PageDown, "PageDown"},
      {Qt::Key_Left, "ArrowLeft"},    {Qt::Key_Right, "ArrowRight"},   {Qt::Key_Up, "ArrowUp"},
      {Qt::Key_Down, "ArrowDown"},    {Qt::Key_Shift, "Shift"},        {Qt::Key_Control, "Control"},
      {Qt::Key_Alt, "Alt"},           {Qt::Key_Meta, "Meta"},          {Qt::Key_Super_L, "Meta"},
      {Qt::Key_Super_R, "Meta"},      {Qt::Key_CapsLock, "CapsLock"},  {Qt::Key_NumLock, "NumLock"},
      {Qt::Key_ScrollLock, "ScrollLock"}, {Qt::Key_Print, "PrintScreen"}, {Qt::Key_Pause, "Pause"},
  };
  for (const auto& n : nombres) {
    if (e.key() == n.tecla) return QString::fromLatin1(n.nombre);
  }
  if (e.key() >= Qt::Key_F1 && e.key() <= Qt::Key_F24) return QStringLiteral("F") + QString::number(e.key() - Qt::Key_F1 + 1);
  const QString t = e.text();
  if (!t.isEmpty() && t.at(0).isPrint()) return t;
  return {};
}

int modsDeTecla(const QKeyEvent& e) {
  const auto m = e.modifiers();
  int mods = 0;
  if (m & Qt::ShiftModifier) mods |= kModShift;
  if (m & Qt::ControlModifier) mods |= kModControl;
  if ((m & Qt::AltModifier) || (m & Qt::GroupSwitchModifier) || e.key() == Qt::Key_AltGr) mods |= kModAlt;
  bool meta = (m & Qt::MetaModifier) != 0;
  // Qt flips Meta on Key_Meta itself but not on the Super keys.
  if (e.key() == Qt::Key_Super_L || e.key() == Qt::Key_Super_R) meta = e.type() == QEvent::KeyPress;
  if (meta) mods |= kModCommand;
  const quint32 nativos = e.nativeModifiers();
  bool caps = (nativos & 0x02) != 0;
  bool num = (nativos & 0x10) != 0;
  // X reports the lock state before this event: a press of the lock key flips it.
  if (e.type() == QEvent::KeyPress && !e.isAutoRepeat()) {
    if (e.key() == Qt::Key_CapsLock) caps = !caps;
    if (e.key() == Qt::Key_NumLock) num = !num;
  }
  if (caps) mods |= kModCaps;
  if (num) mods |= kModNum;
  return mods;
}

std::pair<int, int> pasosDeRueda(const QWheelEvent& e) {
  QPoint a = e.angleDelta();
  // Qt's xcb plugin turns a vertical wheel horizontal while Alt is held.
  if (e.modifiers() & Qt::AltModifier) a = QPoint(a.y(), a.x());
  return ruedaDeScroll(-a.x() * 100.0 / 120.0, -a.y() * 100.0 / 120.0);
}

}  // namespace varko::app
