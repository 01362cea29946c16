#include "equipo_estilo.hpp"

#include <QTextBoundaryFinder>
#include <QVariantMap>

#include <array>

namespace varko::app::estilo {

namespace {

constexpr std::array<ColorDeEquipo, 8> kColores{{
    {"gray", "#64748B", "Gris"},
    {"orange", "#F26A0F", "Naranja"},
    {"red", "#DC2626", "Rojo"},
    {"green", "#16A34A", "Verde"},
    {"teal", "#0F766E", "Turquesa"},
    {"blue", "#2563EB", "Azul"},
    {"purple", "#7C3AED", "Morado"},
    {"pink", "#DB2777", "Rosa"},
}};

constexpr std::array<IconoDeEquipo, 10> kIconos{{
    {"desktop", "desktop_windows", "Escritorio"},
    {"laptop", "laptop_mac", "Portátil"},
    {"server", "dns", "Servidor"},
    {"phone", "smartphone", "Teléfono"},
    {"tablet", "tablet_mac", "Tableta"},
    {"tv", "tv", "Pantalla"},
    {"home", "home", "Casa"},
    {"office", "business", "Oficina"},
    {"store", "storefront", "Tienda"},
    {"pos", "point_of_sale", "Caja"},
}};

struct Plataforma {
  const char* clave;
  const char* nombre;
  const char* icono;
};
constexpr std::array<Plataforma, 5> kPlataformas{{
    {"windows", "Windows", "desktop_windows"},
    {"macos", "macOS", "laptop_mac"},  // another device's system, as the service names it
    {"linux", "Linux", "computer"},
    {"android", "Android", "phone_android"},
    {"ios", "iOS", "phone_iphone"},
}};

const Plataforma* plataforma(const QString& p) {
  for (const auto& x : kPlataformas)
    if (p.compare(QLatin1String(x.clave), Qt::CaseInsensitive) == 0) return &x;
  return nullptr;
}

}  // namespace

std::span<const ColorDeEquipo> colores() { return kColores; }
std::span<const IconoDeEquipo> iconos() { return kIconos; }

QString hace(const QDateTime& cuando, const QDateTime& ahora) {
  const qint64 s = cuando.secsTo(ahora);
  if (s < 60) return QStringLiteral("hace un momento");
  if (s < 3600) return QStringLiteral("hace %1 min").arg(s / 60);
  if (s < 86400) return QStringLiteral("hace %1 h").arg(s / 3600);
  const qint64 dias = s / 86400;
  if (dias == 1) return QStringLiteral("ayer");
  if (dias < 30) return QStringLiteral("hace %1 días").arg(dias);
  const QDate d = cuando.toLocalTime().date();
  return QStringLiteral("%1/%2/%3").arg(d.day()).arg(d.month()).arg(d.year());
}

QString nombrePlataforma(const QString& p) {
  const auto* x = plataforma(p);
  return x ? QString::fromUtf8(x->nombre) : p;
}

QString iconoPlataforma(const QString& p) {
  const auto* x = plataforma(p);
  return QString::fromLatin1(x ? x->icono : "devices");
}

std::optional<QString> colorDe(const std::optional<QString>& clave) {
  if (!clave) return std::nullopt;
  for (const auto& c : kColores)
    if (*clave == QLatin1String(c.clave)) return QString::fromLatin1(c.color);
  return std::nullopt;
}

QString iconoDeAvatar(const QString& p, const std::optional<QString>& clave) {
  if (clave) {
    for (const auto& i : kIconos)
      if (*clave == QLatin1String(i.clave)) return QString::fromLatin1(i.glifo);
  }
  return iconoPlataforma(p);
}

QVariantList opcionesDeIcono() {
  QVariantList l;
  for (const auto& i : kIconos)
    l.push_back(QVariantMap{{QStringLiteral("clave"), QString::fromLatin1(i.clave)},
                            {QStringLiteral("glifo"), QString::fromLatin1(i.glifo)},
                            {QStringLiteral("etiqueta"), QString::fromUtf8(i.etiqueta)}});
  return l;
}

QVariantList opcionesDeColor() {
  QVariantList l;
  for (const auto& c : kColores)
    l.push_back(QVariantMap{{QStringLiteral("clave"), QString::fromLatin1(c.clave)},
                            {QStringLiteral("color"), QString::fromLatin1(c.color)},
                            {QStringLiteral("etiqueta"), QString::fromUtf8(c.etiqueta)}});
  return l;
}

QVariantList plataformas() {
  QVariantList l;
  for (const auto& p : kPlataformas)
    l.push_back(QVariantMap{{QStringLiteral("clave"), QString::fromLatin1(p.clave)},
                            {QStringLiteral("nombre"), QString::fromUtf8(p.nombre)},
                            {QStringLiteral("icono"), QString::fromLatin1(p.icono)}});
  return l;
}

int caracteres(const QString& texto) {
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, texto);
  int n = 0;
  while (f.toNextBoundary() > 0) ++n;
  return n;
}

QString limitar(const QString& texto, int max) {
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, texto);
  int n = 0;
  qsizetype fin = 0;
  while (n < max) {
    const qsizetype p = f.toNextBoundary();
    if (p < 0) return texto;
    fin = p;
    ++n;
  }
  return f.toNextBoundary() < 0 ? texto : texto.left(fin);
}

}  // namespace varko::app::estilo
