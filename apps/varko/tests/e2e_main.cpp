// The main of the app window's end-to-end tests: the window offscreen with
// the software renderer, the Basic style and the app's fonts; the sidecars
// on the harness's X server.
#include <QGuiApplication>
#include <QQuickStyle>

#include <gtest/gtest.h>

#include "area_de_entrada.hpp"
#include "fuentes.hpp"
#include "video_item.hpp"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  varko::app::loadFonts(QStringLiteral(VARKO_FONTS));
  qmlRegisterType<varko::app::VideoItem>("Varko", 1, 0, "VideoItem");
  varko::app::sesion::registrarTiposDeSesion();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
