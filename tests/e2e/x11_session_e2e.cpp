// A whole session over the in-memory link whose host video is the real
// capture helper on a private X server: the viewer's first decoded picture
// shows the blocks drawn on the host's screen.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "session_rig.hpp"
#include "varko/capture/testing/screen.hpp"
#include "varko/input/testing/xvfb.hpp"

namespace varko {
namespace {

using namespace std::chrono_literals;
namespace ct = capture::testing;

// Decodes the stream and keeps the colours of the first picture.
struct FirstPicture {
  std::mutex mu;
  std::condition_variable cv;
  bool got = false;
  bool key = false;
  std::vector<ct::Rgb> colours;
};

class DecodingSink final : public core::VideoSink {
 public:
  explicit DecodingSink(std::shared_ptr<FirstPicture> out) : out_(std::move(out)) {}
  void on_frame(std::uint32_t, std::uint64_t, std::uint64_t, bool key, std::vector<std::uint8_t> data) override {
    if (done_ || !dec_.decode(data)) return;
    done_ = true;
    std::lock_guard lock(out_->mu);
    out_->key = key;
    for (const auto& b : ct::blocks()) out_->colours.push_back(dec_.at(b.x + b.w / 2, b.y + b.h / 2));
    out_->got = true;
    out_->cv.notify_all();
  }
  void on_keyframe_needed(std::uint32_t) override {}

 private:
  std::shared_ptr<FirstPicture> out_;
  ct::Decoder dec_;
  bool done_ = false;
};

TEST(X11Session, ViewerDecodesTheHostScreen) {
  input::testing::shared_display();
  ct::draw_blocks();
  auto picture = std::make_shared<FirstPicture>();
  e2e::SessionRig session(VARKO_CAPTURE_HELPER, std::make_unique<DecodingSink>(picture));
  {
    std::unique_lock lock(picture->mu);
    picture->cv.wait_for(lock, 15s, [&] { return picture->got; });
  }
  ASSERT_TRUE(session.close());

  ASSERT_TRUE(picture->got) << "no picture reached the viewer";
  EXPECT_TRUE(picture->key);
  for (std::size_t i = 0; i < ct::blocks().size(); ++i) {
    const auto& b = ct::blocks()[i];
    const auto got = picture->colours[i];
    EXPECT_TRUE(ct::near(got, b.colour)) << b.name << ": " << got.r << "," << got.g << "," << got.b;
  }
}

}  // namespace
}  // namespace varko
