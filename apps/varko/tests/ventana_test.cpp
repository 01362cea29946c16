#include "ventana.hpp"

#include <gtest/gtest.h>

namespace varko::app {
namespace {

TEST(MarcoInicial, FollowsTheAvailableArea) {
  struct Row {
    const char* name;
    std::optional<QRectF> area;
    QRectF want;
  };
  const Row rows[] = {
      {"sin pantalla", std::nullopt, {20, 20, 1400, 860}},
      {"1280x800", QRectF(0, 0, 1280, 800), {20, 20, 1240, 760}},
      {"1024x700: más ancha que el área, centrada", QRectF(0, 0, 1024, 700), {-8, 0, 1040, 700}},
      {"2560x1415: sin redondear", QRectF(0, 0, 2560, 1415), {560, 257.5, 1440, 900}},
      {"fuera del origen", QRectF(1920, 30, 1280, 800), {1940, 50, 1240, 760}},
      {"offscreen 800x600", QRectF(0, 0, 800, 600), {-120, -50, 1040, 700}},
  };
  for (const auto& r : rows) EXPECT_EQ(marcoInicial(r.area), r.want) << r.name;
}

}  // namespace
}  // namespace varko::app
