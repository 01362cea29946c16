// Local keyboard, pointer and wheel turned into the values of a remote
// session's input messages, and the facts about the remote system read from
// a session's state text. Pure functions; the screen keeps the state.
#pragma once

#include <QString>

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace varko::app {

// Bits of a key message's `mods`.
inline constexpr int kModShift = 1;
inline constexpr int kModControl = 2;
inline constexpr int kModAlt = 4;
inline constexpr int kModCommand = 8;
inline constexpr int kModCaps = 16;
inline constexpr int kModNum = 32;

// HID usages (keyboard page) named here.
inline constexpr int kUsoV = 25;
inline constexpr int kUsoControlIzq = 224;
inline constexpr int kUsoCommandIzq = 227;
inline constexpr int kUsoControlDer = 228;
inline constexpr int kUsoCommandDer = 231;

struct PasoDeTecla {
  int usage = 0;
  bool down = false;
  int mods = 0;
  bool operator==(const PasoDeTecla&) const = default;
};

// (button index, pressed) for each of the five low bits that changed, in
// ascending order.
std::vector<std::pair<int, bool>> cambiosDeBotones(int anterior, int nueva);
// A position over the picture as 0..65535.
int normalizar(double posicion, double tamano);
// Scroll deltas as wheel steps (-1200..1200 each); the vertical one negated.
std::pair<int, int> ruedaDeScroll(double dx, double dy);
bool cmdViajaComoControl(const std::optional<QString>& sistema, bool activado);
std::array<PasoDeTecla, 4> atajoDePegarRemoto(const std::optional<QString>& sistema);
// `tecla` is the logical key; V is Qt::Key_V.
bool esAtajoDePegar(bool alt, bool control, bool command, int tecla);

std::optional<QString> sistemaRemoto(const QString& estado);
bool admiteSas(const QString& estado);
std::optional<int> monitorPrimario(const QString& estado);
std::vector<int> monitoresDe(const QString& estado);

}  // namespace varko::app
