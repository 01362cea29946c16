// A desktop for the link tests: a host factory whose platforms record input
// and share one clipboard in memory, and whose video sources are scripted.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "varko/core/platform.hpp"
#include "varko/core/video.hpp"
#include "varko/link/stream.hpp"
#include "varko/peer/memory_sinks.hpp"

namespace varko::link::testing {

// A source of `count` frames of `size` bytes (every `key_every`-th a key
// frame), then its end; nothing when count is 0 and `forever` is set.
class FakeSource final : public core::VideoSource {
 public:
  struct Script {
    std::size_t count = 1000000;
    std::size_t size = 64;
    std::size_t key_every = 30;
    std::chrono::microseconds interval{1000};
    std::shared_ptr<std::atomic<int>> key_requests = std::make_shared<std::atomic<int>>(0);
  };
  explicit FakeSource(Script s) : s_(std::move(s)) {}
  core::NextFrame next_frame() override {
    if (n_ >= s_.count) return core::EndOfStream{};
    core::EncodedFrame f{std::vector<std::uint8_t>(s_.size, static_cast<std::uint8_t>(n_)), n_ * 1000,
                         n_ % s_.key_every == 0};
    ++n_;
    return f;
  }
  std::chrono::microseconds frame_interval() const override { return s_.interval; }
  std::optional<core::KeyframeRequester> keyframe_requester() const override {
    auto k = s_.key_requests;
    return std::make_shared<const std::function<void()>>([k] { ++*k; });
  }

 private:
  Script s_;
  std::uint64_t n_ = 0;
};

class FakeFactory final : public core::HostFactory {
 public:
  std::shared_ptr<peer::RecordingInput::Log> input = std::make_shared<peer::RecordingInput::Log>();
  std::shared_ptr<peer::MemoryClipboard::State> clip = std::make_shared<peer::MemoryClipboard::State>();
  std::vector<peer::Monitor> monitors{peer::Monitor{1, 0, 0, 1920, 1080, 100, true}};
  std::optional<std::string> platform_error;
  // The video of a call; the default is an endless FakeSource.
  std::function<Result<std::unique_ptr<core::VideoSource>, core::VideoError>(const peer::Monitor&)> open_video =
      [](const peer::Monitor&) -> Result<std::unique_ptr<core::VideoSource>, core::VideoError> {
    return std::unique_ptr<core::VideoSource>(std::make_unique<FakeSource>(FakeSource::Script{}));
  };
  std::atomic<int> platforms{0};
  std::atomic<int> videos{0};

  Result<peer::Platform, std::string> platform() override {
    ++platforms;
    if (platform_error) return err(*platform_error);
    // Every platform of this desktop records into the one log.
    auto shared = std::make_unique<SharedInput>(input);
    auto cb = std::make_unique<SharedClipboard>(clip);
    return peer::Platform{std::move(shared), std::move(cb), std::make_unique<peer::FixedScreen>(monitors),
                          std::make_unique<core::NoFiles>()};
  }
  Result<std::unique_ptr<core::VideoSource>, core::VideoError> video(const peer::Monitor& m) override {
    ++videos;
    return open_video(m);
  }

 private:
  class SharedInput final : public peer::InputSink {
   public:
    explicit SharedInput(std::shared_ptr<peer::RecordingInput::Log> log) : log_(std::move(log)) {}
    Result<void, peer::SinkError> inject(const peer::InputMsg& msg) override {
      std::lock_guard lock(log_->mu);
      log_->injected.push_back(msg);
      log_->changed.notify_all();
      return {};
    }
    void release_all() noexcept override {
      std::lock_guard lock(log_->mu);
      ++log_->releases;
      log_->changed.notify_all();
    }
    bool sas_supported() override { return false; }

   private:
    std::shared_ptr<peer::RecordingInput::Log> log_;
  };
  class SharedClipboard final : public peer::ClipboardSink {
   public:
    explicit SharedClipboard(std::shared_ptr<peer::MemoryClipboard::State> s) : s_(std::move(s)) {}
    Result<void, peer::SinkError> set_text(std::string_view text) override {
      s_->set(std::string(text));
      return {};
    }
    Result<std::optional<std::string>, peer::SinkError> get_text() override { return s_->get(); }

   private:
    std::shared_ptr<peer::MemoryClipboard::State> s_;
  };
};

// A connected pair of stream sockets: [0] for one side, [1] for the other.
struct SocketPair {
  Fd a, b;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a = Fd(fds[0]);
      b = Fd(fds[1]);
    }
  }
};

// Lines of a log function, kept for the test to read.
struct Lines {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
  std::shared_ptr<const std::function<void(const std::string&)>> fn() {
    return std::make_shared<const std::function<void(const std::string&)>>([this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
      cv.notify_all();
    });
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mu);
    return lines;
  }
  bool wait_for(const std::string& line, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  std::size_t count(const std::string& line) const {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

}  // namespace varko::link::testing
