// How every view draws a device: the colour and icon tables of the avatar,
// platform names and icons, and how long ago something happened. Icons are
// glyph names of the Material Icons font.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantList>

#include <optional>
#include <span>

namespace varko::app::estilo {

struct ColorDeEquipo {
  const char* clave;
  const char* color;  // #RRGGBB
  const char* etiqueta;
};
struct IconoDeEquipo {
  const char* clave;
  const char* glifo;
  const char* etiqueta;
};

std::span<const ColorDeEquipo> colores();
std::span<const IconoDeEquipo> iconos();

// "hace un momento", "hace 5 min", "hace 3 h", "ayer", "hace 4 días", else
// the local date as d/m/yyyy.
QString hace(const QDateTime& cuando, const QDateTime& ahora);
// Compared without regard to case; anything else comes back as given.
QString nombrePlataforma(const QString& plataforma);
QString iconoPlataforma(const QString& plataforma);
// The colour of a colour key; none for an absent or unknown key.
std::optional<QString> colorDe(const std::optional<QString>& clave);
// The avatar's glyph: the icon key's, else the platform's.
QString iconoDeAvatar(const QString& plataforma, const std::optional<QString>& clave);

// The tables for QML: {clave, glifo|color, etiqueta}.
QVariantList opcionesDeIcono();
QVariantList opcionesDeColor();
// The platforms of the filter menu, in order: {clave, nombre, icono}.
QVariantList plataformas();

// User-perceived characters of a text, and the text cut to at most `max` of them.
int caracteres(const QString& texto);
QString limitar(const QString& texto, int max);

}  // namespace varko::app::estilo
