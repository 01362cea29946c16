// The main of the app's end-to-end tests: the program's Qt runs on the xcb
// platform of its own X server (so that its clipboard is a real one), before
// the harness points DISPLAY at the host's server.
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "varko/input/testing/xvfb.hpp"

int main(int argc, char** argv) {
  static varko::input::testing::Xvfb visor;
  ::setenv("DISPLAY", visor.display().c_str(), 1);
  ::setenv("VARKO_APP_VISOR_DISPLAY", visor.display().c_str(), 1);
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
