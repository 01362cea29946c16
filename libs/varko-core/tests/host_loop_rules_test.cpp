// The host session's bookkeeping rules on their own: when its video may start
// again, and which file transfers it still routes.
#include <gtest/gtest.h>

#include "../src/file_routes.hpp"
#include "../src/video_restarts.hpp"

namespace varko::core {
namespace {

using namespace std::chrono_literals;

TEST(VideoRestarts, StartsAreSpacedAndFailuresBackOffUntilTheViewerAsks) {
  VideoRestarts r;
  const rt::Instant t0 = rt::Instant{} + 1h;
  ASSERT_TRUE(r.next_start());
  EXPECT_LE(*r.next_start(), t0) << "the first start waits for nothing";
  r.started(t0);
  EXPECT_EQ(r.next_start(), t0 + VideoRestarts::kStartGap) << "a switch right after a start waits for the gap";

  // Each end without a frame doubles the wait, up to its ceiling; the sixth
  // in a row gives up.
  rt::Instant now = t0;
  const std::chrono::milliseconds waits[] = {500ms, 1000ms, 2000ms, 4000ms, 8000ms};
  for (const auto wait : waits) {
    ASSERT_FALSE(r.ended(now, false));
    EXPECT_EQ(r.next_start(), now + wait);
    now += wait;
    r.started(now);
  }
  EXPECT_TRUE(r.ended(now, false));
  EXPECT_TRUE(r.given_up());
  EXPECT_FALSE(r.next_start()) << "no start until the viewer asks";
  r.asked();
  ASSERT_TRUE(r.next_start());
  EXPECT_EQ(*r.next_start(), now + VideoRestarts::kStartGap);
  EXPECT_EQ(r.failures(), 0u);

  // A video that gave frames before it ended starts the count afresh.
  r.started(now);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(r.ended(now, false));
  EXPECT_FALSE(r.ended(now, true));
  EXPECT_EQ(r.failures(), 1u);
  EXPECT_EQ(r.next_start(), now + 500ms);
  // Asking while the back-off runs does not cut it short.
  r.asked();
  EXPECT_EQ(r.next_start(), now + 500ms);
}

peer::Tid tid(std::uint8_t n) {
  peer::Tid t{};
  t.fill(n);
  return t;
}

// Every transfer leaves the map when it ends, refused or not, so that a
// viewer's offers cannot grow it.
TEST(FileRoutes, OnlyTransfersUnderWayStayRouted) {
  FileRoutes routes;
  for (std::uint8_t i = 0; i < 200; ++i) {
    const peer::FileMsg offer = peer::Offer{tid(i), "a.txt", 1};
    routes.from_viewer(offer, 0);
    routes.handled(offer);
    ASSERT_EQ(routes.route(tid(i)), std::optional<std::uint32_t>(0));
    routes.answered(peer::FileMsg(peer::Reject{tid(i), "busy"}));
    routes.settle();
  }
  EXPECT_EQ(routes.size(), 0u) << "refused offers are not kept";

  const peer::FileMsg offer1 = peer::Offer{tid(1), "a.txt", 1};
  const peer::FileMsg offer2 = peer::Offer{tid(2), "b.txt", 1};
  const peer::FileMsg offer3 = peer::Offer{tid(3), "c.txt", 1};
  routes.from_viewer(offer1, 1);
  routes.from_viewer(offer2, 2);
  routes.from_viewer(offer3, 2);
  routes.answered(peer::FileMsg(peer::Accept{tid(1), 0}));
  EXPECT_EQ(routes.size(), 3u) << "an accepted transfer goes on";
  routes.answered(peer::FileMsg(peer::Close{tid(1), true, {}}));
  EXPECT_FALSE(routes.route(tid(1))) << "the host's close ends it";

  // The viewer's close ends its transfer once the answers to it went out.
  const peer::FileMsg cancel = peer::Close{tid(2), false, "cancel"};
  routes.handled(cancel);
  EXPECT_EQ(routes.route(tid(2)), std::optional<std::uint32_t>(2)) << "still routed for the answers of this pass";
  routes.settle();
  EXPECT_FALSE(routes.route(tid(2)));

  EXPECT_EQ(routes.stream_ended(2), std::vector<peer::Tid>{tid(3)});
  EXPECT_EQ(routes.size(), 0u);
}

}  // namespace
}  // namespace varko::core
