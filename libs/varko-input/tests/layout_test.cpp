#include "varko/input/layout.hpp"

#include <gtest/gtest.h>

namespace varko::input::layout {
namespace {

TEST(Layout, NumberingPutsThePrimaryFirstAndDropsImpossibleMonitors) {
  const auto mons = number({{0, 0, 1920, 1080, 100, false},
                            {-1440, 0, 1440, 900, 200, false},
                            {1920, 0, 20000, 1080, 100, false},
                            {3000, 0, 800, 600, 999, true}});
  ASSERT_EQ(mons.size(), 3u);
  EXPECT_EQ(mons[0].x, 3000);  // marked primary
  EXPECT_EQ(mons[0].scale, 400u);
  EXPECT_TRUE(mons[0].primary);
  EXPECT_EQ(mons[1].x, -1440);
  EXPECT_EQ(mons[2].x, 0);
  EXPECT_FALSE(mons[2].primary);
  EXPECT_EQ(mons[2].id, 3u);
  // Without a primary mark: the one at 0,0 comes first.
  const auto b = number({{-1440, 0, 1440, 900, 100, false}, {0, 0, 1920, 1080, 100, false}});
  EXPECT_EQ(b[0].x, 0);
  EXPECT_EQ(b[1].id, 2u);
}

TEST(Layout, AbsolutePositionsWithAndWithoutAFittedFrame) {
  const std::vector<peer::Monitor> mons{{1, 100, 50, 1440, 900, 100, true}};
  const Size frame{1920, 1080};
  EXPECT_EQ(fit(1440, 900, frame), (Size{1728, 1080}));
  EXPECT_EQ(fit(1920, 1080, frame), (Size{1920, 1080}));
  struct Row {
    const char* name;
    std::uint16_t x, y;
    std::optional<Size> frame;
    Point want;
  };
  const Row rows[] = {
      {"corner without frame", 65535, 65535, std::nullopt, {100 + 1439, 50 + 899}},
      {"origin without frame", 0, 0, std::nullopt, {100, 50}},
      {"frame left edge clamps to the monitor edge", 0, 0, frame, {100, 50}},
      {"frame centre is the monitor centre", 32768, 32768, frame, {100 + 720, 50 + 450}},
      {"frame right edge", 65535, 65535, frame, {100 + 1439, 50 + 899}},
  };
  for (const auto& r : rows) {
    const auto p = map_abs_fit(mons, peer::MouseAbs{1, r.x, r.y}, r.frame);
    ASSERT_TRUE(p) << r.name;
    EXPECT_EQ(*p, r.want) << r.name;
  }
  EXPECT_FALSE(map_abs_fit(mons, peer::MouseAbs{2, 0, 0}, frame));
}

}  // namespace
}  // namespace varko::input::layout
