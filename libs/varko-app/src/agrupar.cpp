#include "varko/app/agrupar.hpp"

namespace varko::app {

QString agruparId(const QString& id) {
  QString out;
  const qsizetype n = id.size();
  out.reserve(n + n / 3);
  for (qsizetype i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += QLatin1Char(' ');
    out += id[i];
  }
  return out;
}

}  // namespace varko::app
