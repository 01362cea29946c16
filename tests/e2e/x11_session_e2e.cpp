// A whole session over the in-memory link whose host video is the real
// capture helper on a private X server: the viewer's first decoded picture
// shows the blocks drawn on the host's screen.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "varko/core/host_session.hpp"
#include "varko/core/session_lease.hpp"
#include "varko/core/session_services.hpp"
#include "varko/core/viewer_session.hpp"
#include "varko/device/software_key.hpp"
#include "varko/host/factory.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/transport/memory_link.hpp"
#include "varko/transport/session.hpp"
#include "varko/capture/screen_capture.hpp"
#include "varko/capture/testing/screen.hpp"
#include "varko/input/testing/xvfb.hpp"

namespace varko {
namespace {

using namespace std::chrono_literals;
namespace ct = capture::testing;

transport::LocalIdentityHandle make_identity() {
  auto key = device::SoftwareKey::generate();
  EXPECT_TRUE(key.ok());
  auto identity = transport::LocalIdentity::create(std::make_shared<device::SoftwareKey>(std::move(key).value()));
  EXPECT_TRUE(identity.ok());
  return *identity;
}

class QuietServices final : public core::SessionServices {
 public:
  void status(const std::string&, const core::SessionStatus&) override {}
  void alive(const std::string&, core::PathKind, std::uint64_t) override {}
  rt::Task<Result<void, std::string>> session_end(const std::string&, const std::string&) override { co_return Result<void, std::string>(); }
};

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
  ::setenv(capture::kHelperVariable, VARKO_CAPTURE_HELPER, 1);

  rt::Runtime rt{4, 1};
  const auto viewer_id = make_identity();
  const auto host_id = make_identity();
  auto [vpath, hpath] = transport::MemoryLink::pair();

  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  proto::Lease lease;
  lease.sid = "s-x11";
  lease.org = "org";
  lease.viewer = "viewer-dev";
  lease.host = "host-dev";
  lease.vfp.assign(viewer_id->fingerprint().bytes.begin(), viewer_id->fingerprint().bytes.end());
  lease.hfp.assign(host_id->fingerprint().bytes.begin(), host_id->fingerprint().bytes.end());
  lease.authz = "manual";
  lease.intent = "control";
  lease.iat = now;
  lease.exp = now + 600;
  lease.mon = 1;
  lease.kid = "k";

  auto ex = rt.executor();
  auto connector = [ex](transport::DatagramPathHandle path, transport::LocalIdentityHandle id,
                        transport::SessionParams p) -> core::Connector {
    return [ex, path, id, p]() { return transport::Session::connect(ex, path, id, p, {}); };
  };

  auto host_signals = rt::unbounded<core::SessionSignal>();
  auto host_ends = rt::unbounded<core::EndRequest>();
  host::FactoryConfig fc;
  fc.mode = host::Screen{};
  core::host::Context hctx{
      .ex = ex,
      .blocking = rt.blocking_executor(),
      .clock = rt::system_clock(),
      .signed_now = [now] { return now; },
      .sid = lease.sid,
      .lease = lease,
      .own_dev_id = lease.host,
      .build = "test",
      .guard = std::make_shared<core::ManualLease>(),
      .signals = std::move(host_signals.rx),
      .end_requests = std::move(host_ends.rx),
      .config = core::HostConfig{std::make_shared<host::Factory>(std::move(fc)), nullptr},
      .connect = connector(hpath, host_id, transport::SessionParams{lease.sid, viewer_id->fingerprint(), true, false}),
      .services = std::make_shared<QuietServices>(),
  };

  auto picture = std::make_shared<FirstPicture>();
  auto start = core::make_viewer(lease.sid);
  auto viewer_signals = rt::unbounded<core::SessionSignal>();
  core::viewer::Context vctx{
      .ex = ex,
      .clock = rt::system_clock(),
      .sid = lease.sid,
      .lease = lease,
      .build = "test",
      .signals = std::move(viewer_signals.rx),
      .commands = std::move(start.commands),
      .clip = start.clip,
      .sink = std::make_unique<DecodingSink>(picture),
      .probe = start.probe,
      .start_password = std::nullopt,
      .connect = connector(vpath, viewer_id, transport::SessionParams{lease.sid, host_id->fingerprint(), false, false}),
      .services = std::make_shared<QuietServices>(),
      .video_loss_timeout_ms = 200,
  };

  auto host_done = boost::asio::co_spawn(ex, core::host::run(std::move(hctx)), boost::asio::use_future);
  auto viewer_done = boost::asio::co_spawn(ex, core::viewer::run(std::move(vctx), std::move(start.closed)),
                                           boost::asio::use_future);

  {
    std::unique_lock lock(picture->mu);
    picture->cv.wait_for(lock, 15s, [&] { return picture->got; });
  }
  start.handle.close();
  ASSERT_EQ(viewer_done.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(host_done.wait_for(10s), std::future_status::ready);
  ::unsetenv(capture::kHelperVariable);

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
