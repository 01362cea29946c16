#include "varko/app/entrada.hpp"

#include <QRegularExpression>
#include <Qt>

#include <algorithm>
#include <cmath>

namespace varko::app {

std::vector<std::pair<int, bool>> cambiosDeBotones(int anterior, int nueva) {
  std::vector<std::pair<int, bool>> out;
  for (int i = 0; i < 5; ++i) {
    const int bit = 1 << i;
    if ((anterior & bit) != (nueva & bit)) out.emplace_back(i, (nueva & bit) != 0);
  }
  return out;
}

int normalizar(double posicion, double tamano) {
  if (!(tamano > 0) || std::isnan(posicion)) return 0;
  const double v = std::round(posicion / tamano * 65535.0);
  return static_cast<int>(std::clamp(v, 0.0, 65535.0));
}

namespace {
int pasos(double delta) {
  if (std::isnan(delta)) return 0;
  return static_cast<int>(std::clamp(std::round(delta * 120.0 / 100.0), -1200.0, 1200.0));
}
}  // namespace

std::pair<int, int> ruedaDeScroll(double dx, double dy) { return {pasos(dx), -pasos(dy)}; }

bool cmdViajaComoControl(const std::optional<QString>& sistema, bool activado) {
  return activado && sistema && *sistema != QLatin1String("macos");
}

std::array<PasoDeTecla, 4> atajoDePegarRemoto(const std::optional<QString>& sistema) {
  const bool mac = sistema == QStringLiteral("macos");
  const int mod = mac ? kUsoCommandIzq : kUsoControlIzq;
  const int mods = mac ? kModCommand : kModControl;
  return {PasoDeTecla{mod, true, mods}, PasoDeTecla{kUsoV, true, mods}, PasoDeTecla{kUsoV, false, mods},
          PasoDeTecla{mod, false, 0}};
}

bool esAtajoDePegar(bool alt, bool control, bool command, int tecla) {
  return tecla == Qt::Key_V && (control || command) && !alt;
}

std::optional<QString> sistemaRemoto(const QString& estado) {
  static const QRegularExpression re(QStringLiteral("(?:^|\\s)os=([a-z0-9]+)"));
  const auto m = re.match(estado);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1);
}

bool admiteSas(const QString& estado) {
  static const QRegularExpression re(QStringLiteral("(?:^|\\s)sas=1(?:\\s|$)"));
  return re.match(estado).hasMatch();
}

std::optional<int> monitorPrimario(const QString& estado) {
  static const QRegularExpression re(QStringLiteral("(?:^|\\s)mons=(\\d+)"));
  const auto m = re.match(estado);
  if (!m.hasMatch()) return std::nullopt;
  bool ok = false;
  const int n = m.captured(1).toInt(&ok);
  if (!ok) return std::nullopt;
  return n;
}

std::vector<int> monitoresDe(const QString& estado) {
  static const QRegularExpression re(QStringLiteral("(?:^|\\s)mons=(\\d+(?:,\\d+)*)"));
  const auto m = re.match(estado);
  std::vector<int> out;
  if (!m.hasMatch()) return out;
  for (const auto& parte : m.captured(1).split(QLatin1Char(','))) {
    bool ok = false;
    const int n = parte.toInt(&ok);
    if (ok) out.push_back(n);
  }
  return out;
}

}  // namespace varko::app
