// Qt's key, pointer and wheel events read as the values of input messages.
#pragma once

#include <QString>

#include <utility>
#include <vector>

class QKeyEvent;
class QWheelEvent;

namespace varko::app {

// The HID usage of the physical key (its X keycode minus 8 through the key
// table); 0 without a scan code.
int usoDeTecla(const QKeyEvent& e);
// The key's name as the peer protocol names it ("Enter", "ArrowUp") or the
// text it types; empty when it has neither.
QString nombreDeTecla(const QKeyEvent& e);
// The `mods` of a key message, including the current event.
int modsDeTecla(const QKeyEvent& e);
// The wheel's steps: `angleDelta` (120 per notch, positive away from the
// user) as scroll deltas, axes as the user turned them.
std::pair<int, int> pasosDeRueda(const QWheelEvent& e);

}  // namespace varko::app
