#include "varko/setup/texto.hpp"

#include <QChar>
#include <QList>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace varko::setup::Texto {
namespace {

const QString kGeneric = QStringLiteral(
    "Algo falló y no se pudo terminar. Inténtalo otra vez; si se repite, cierra esta ventana y abre de "
    "nuevo el instalador.");
const QString kPairingChanged = QStringLiteral(
    "La solicitud cambió o fue retirada, y no se agregó nada. Si aún quieres agregar este equipo, usa "
    "el código nuevo.");
const QString kTooShort = QStringLiteral("La contraseña es muy corta: necesita 8 caracteres o más.");

// The scalars with the Unicode White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Control characters, zero-width characters, direction marks, embeddings,
// overrides and isolates, and the byte order mark.
bool dropped(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// The boundaries of the text's grapheme clusters, 0 and the end included.
std::vector<qsizetype> grapheme_bounds(const QString& text) {
  std::vector<qsizetype> bounds{0};
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  while (true) {
    qsizetype next = finder.toNextBoundary();
    if (next < 0) break;
    if (next > bounds.back()) bounds.push_back(next);
  }
  if (bounds.back() != text.size()) bounds.push_back(text.size());
  return bounds;
}

}  // namespace

QString problem(QStringView code) {
  static const QString network = QStringLiteral(
      "No hay conexión con varko. Revisa el internet de este equipo y pulsa «Reintentar». El programa ya "
      "quedó instalado.");
  static const QString not_claimed = QStringLiteral(
      "El código venció antes de terminar y no se agregó nada. Ya hay un código nuevo en pantalla: pide que "
      "lo escriban otra vez.");
  static const QString rate = QStringLiteral(
      "Este equipo ya pidió demasiados códigos hoy. Inténtalo mañana o avisa a quien te ayuda con varko.");
  static const QString missing = QStringLiteral("Falta la contraseña de acceso: escríbela dos veces.");
  static const std::array<std::pair<const char*, const QString*>, 8> table{{
      {"network", &network},
      {"pairing_not_claimed", &not_claimed},
      {"pairing_changed", &kPairingChanged},
      {"role_forbidden", &kPairingChanged},
      {"rate_limited", &rate},
      {"password_too_short", &kTooShort},
      {"password_invalid", &kTooShort},
      {"password_missing", &missing},
  }};
  for (const auto& [name, text] : table) {
    if (code == QLatin1String(name)) return *text;
  }
  return kGeneric;
}

QString code(QStringView text) {
  std::u32string digits;
  for (uint c : text.toUcs4()) {
    if (QChar::isNumber(c)) digits.push_back(static_cast<char32_t>(c));
  }
  if (digits.size() < 5) return QString::fromStdU32String(digits);
  return QString::fromStdU32String(digits.substr(0, 4)) + QLatin1Char(' ') +
         QString::fromStdU32String(digits.substr(4));
}

QString deviceID(QStringView text) {
  QString s = text.toString();
  std::vector<qsizetype> bounds = grapheme_bounds(s);
  QString out;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    if (i > 0 && i % 3 == 0) out += QLatin1Char(' ');
    out += s.mid(bounds[i], bounds[i + 1] - bounds[i]);
  }
  return out;
}

QString countdown(long long seconds) {
  if (seconds < 0) seconds = 0;
  return QString::asprintf("%lld:%02lld", seconds / 60, seconds % 60);
}

QString shown(QStringView text, int max) {
  if (max < 1) max = 1;
  QString cleaned;
  for (uint u : text.toUcs4()) {
    const auto c = static_cast<char32_t>(u);
    if (white_space(c)) {
      cleaned += QLatin1Char(' ');
    } else if (!dropped(c)) {
      cleaned.append(QString::fromUcs4(&c, 1));
    }
  }
  QString joined = cleaned.split(QLatin1Char(' '), Qt::SkipEmptyParts).join(QLatin1Char(' '));
  std::vector<qsizetype> bounds = grapheme_bounds(joined);
  auto count = static_cast<qsizetype>(bounds.size()) - 1;
  if (count <= max) return joined;
  return joined.left(bounds[static_cast<std::size_t>(max - 1)]) + QChar(0x2026);
}

int graphemes(QStringView text) {
  return static_cast<int>(grapheme_bounds(text.toString()).size()) - 1;
}

}  // namespace varko::setup::Texto
