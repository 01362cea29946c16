// The host video's pieces without a connection: the key-frame gate, and the
// pump thread's hand-over, end and release of its source.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "varko/core/synthetic_h264.hpp"
#include "varko/core/video_send.hpp"
#include "varko/rt/runtime.hpp"

namespace varko::core {
namespace {

using namespace std::chrono_literals;

TEST(KeyGateTest, AtMostOneRequestPer200Ms) {
  const rt::Instant t0{std::chrono::hours(1)};
  struct Step {
    std::chrono::milliseconds at;
    bool admitted;
  };
  const Step steps[] = {{0ms, true}, {150ms, false}, {199ms, false}, {250ms, true}, {300ms, false}, {450ms, true}};
  KeyGate gate;
  for (const auto& s : steps) EXPECT_EQ(gate.admit(t0 + s.at), s.admitted) << s.at.count() << " ms";
}

// A source that counts its frames and notices being dropped.
class CountingSource final : public VideoSource {
 public:
  CountingSource(std::optional<std::uint64_t> limit, std::shared_ptr<std::atomic<bool>> dropped)
      : inner_(limit, 1ms, 1, 30), dropped_(std::move(dropped)) {}
  ~CountingSource() override { *dropped_ = true; }
  NextFrame next_frame() override { return inner_.next_frame(); }
  std::chrono::microseconds frame_interval() const override { return 1ms; }
  std::optional<KeyframeRequester> keyframe_requester() const override { return std::nullopt; }

 private:
  SyntheticH264 inner_;
  std::shared_ptr<std::atomic<bool>> dropped_;
};

TEST(PumpSource, HandsOverInOrderThenEndsAndDropsTheSource) {
  rt::Runtime rt(1, 1);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  // Named members, not a structured binding: clang 14 cannot capture one.
  auto queue = frame_queue(kFrameQueueCapacity);
  FrameReceiver& rx = queue.second;
  std::thread pump(pump_source, std::make_unique<CountingSource>(5, dropped), std::move(queue.first), nullptr);
  std::vector<std::uint64_t> pts;
  rt.block_on([&]() -> rt::Task<void> {
    while (auto f = co_await rx.receive()) pts.push_back(f->pts_us);
  }());
  pump.join();
  EXPECT_EQ(pts, (std::vector<std::uint64_t>{0, 1000, 2000, 3000, 4000}));
  EXPECT_TRUE(*dropped);
}

TEST(PumpSource, ASourceThatEndsAtOnceSendsNothing) {
  rt::Runtime rt(1, 1);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = frame_queue(kFrameQueueCapacity);
  auto outcome = std::make_shared<PumpOutcome>();
  std::thread pump(pump_source, std::make_unique<CountingSource>(0, dropped), std::move(tx), outcome);
  auto first = rt.block_on(rx.receive());
  pump.join();
  EXPECT_FALSE(first);
  EXPECT_TRUE(*dropped);
  ASSERT_TRUE(outcome->end) << "the source stopped by itself";
  EXPECT_FALSE(outcome->end->error) << "at the end of its stream";
}

TEST(PumpSource, StopsWhenTheReceiverGoes) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = frame_queue(kFrameQueueCapacity);
  auto outcome = std::make_shared<PumpOutcome>();
  std::thread pump(pump_source, std::make_unique<CountingSource>(std::nullopt, dropped), std::move(tx), outcome);
  { FrameReceiver gone = std::move(rx); }  // the sender task has ended
  pump.join();                             // an endless source: only the closed queue stops it
  EXPECT_FALSE(outcome->end) << "stopped from outside, not by the source";
  EXPECT_TRUE(*dropped);
}

}  // namespace
}  // namespace varko::core
