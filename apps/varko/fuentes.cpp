#include "fuentes.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>

namespace varko::app {

QString carpetaDeFuentes() {
  return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../share/varko/fonts"));
}

int loadFonts(const QString& carpeta) {
  const QDir dir(carpeta);
  if (!dir.exists()) return 0;
  int n = 0;
  const auto entradas = dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
  for (const QFileInfo& f : entradas) {
    const QString sufijo = f.suffix();
    if (sufijo != QLatin1String("ttf") && sufijo != QLatin1String("otf")) continue;
    if (QFontDatabase::addApplicationFont(f.canonicalFilePath()) >= 0) ++n;
  }
  return n;
}

}  // namespace varko::app
