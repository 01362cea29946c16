// The main of the session views' tests: an application object drawing
// offscreen with Qt Quick's software renderer, with the app's fonts.
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQuickStyle>

#include <gtest/gtest.h>

#include "area_de_entrada.hpp"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  const QDir fuentes(QStringLiteral(VARKO_FONTS));
  for (const auto& f : fuentes.entryInfoList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files))
    QFontDatabase::addApplicationFont(f.absoluteFilePath());
  QGuiApplication::setFont(QFont(QStringLiteral("Inter")));
  varko::app::sesion::registrarTiposDeSesion();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
