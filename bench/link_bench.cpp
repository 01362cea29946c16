// H.264 frames of a 1080p screen through the helper link (the helper's
// serve loop -> pipe -> the agent's Hub -> the engine's video source) beside
// the same bytes, framed the same way, through a bare pipe between two
// threads, in the same run. Printed: the rate of each and link ÷ pipe
// (higher is better, goal 0.9), and the time each frame took from the
// source handing it over to the engine holding it, p50/p99, for both, with
// frames paced at 60 per second (lower is better).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "median.hpp"
#include "varko/core/platform.hpp"
#include "varko/core/video.hpp"
#include "varko/link/frame.hpp"
#include "varko/link/hub.hpp"
#include "varko/link/serve.hpp"
#include "varko/peer/memory_sinks.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using varko::link::Fd;

constexpr std::size_t kFrames = 600;
constexpr std::size_t kKeyEvery = 60;
// A busy 1080p screen at about 12 Mbit/s: 50 kB frames, 300 kB key frames.
constexpr std::size_t kFrameBytes = 50 * 1024;
constexpr std::size_t kKeyBytes = 300 * 1024;

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

const std::vector<std::vector<std::uint8_t>>& payloads() {
  static const auto all = [] {
    std::mt19937 rng(7);
    std::vector<std::vector<std::uint8_t>> v;
    for (std::size_t i = 0; i < kFrames; ++i) {
      std::vector<std::uint8_t> p(i % kKeyEvery == 0 ? kKeyBytes : kFrameBytes);
      for (auto& b : p) b = static_cast<std::uint8_t>(rng());
      v.push_back(std::move(p));
    }
    return v;
  }();
  return all;
}

// The frames of payloads(), each stamped with the time it is handed over.
// They are copied when the source opens, before the stream starts, so that
// the run holds no copy that the bare pipe's writer does not make.
class TimedSource final : public varko::core::VideoSource {
 public:
  explicit TimedSource(std::chrono::microseconds interval) : interval_(interval), frames_(payloads()) {}
  varko::core::NextFrame next_frame() override {
    if (n_ >= kFrames) return varko::core::EndOfStream{};
    // A key frame also when one was asked for, as an encoder gives it: the
    // Hub asks after dropping frames for a consumer that fell behind.
    const bool key = n_ % kKeyEvery == 0 || key_asked_->exchange(false);
    varko::core::EncodedFrame f{key && n_ % kKeyEvery != 0 ? payloads()[0] : std::move(frames_[n_]), now_us(), key};
    ++n_;
    return f;
  }
  // The helper's pump paces the frames by this; zero sends them as fast as
  // the link takes them.
  std::chrono::microseconds frame_interval() const override { return interval_; }
  std::optional<varko::core::KeyframeRequester> keyframe_requester() const override {
    return std::make_shared<const std::function<void()>>([asked = key_asked_] { asked->store(true); });
  }

 private:
  std::chrono::microseconds interval_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::size_t n_ = 0;
  std::shared_ptr<std::atomic<bool>> key_asked_ = std::make_shared<std::atomic<bool>>(false);
};

class Desktop final : public varko::core::HostFactory {
 public:
  explicit Desktop(std::chrono::microseconds interval) : interval_(interval) {}
  varko::Result<varko::peer::Platform, std::string> platform() override {
    return varko::peer::Platform{std::make_unique<varko::peer::RecordingInput>(),
                                 std::make_unique<varko::peer::MemoryClipboard>(),
                                 std::make_unique<varko::peer::FixedScreen>(std::vector<varko::peer::Monitor>{}),
                                 std::make_unique<varko::core::NoFiles>()};
  }
  varko::Result<std::unique_ptr<varko::core::VideoSource>, varko::core::VideoError> video(
      const varko::peer::Monitor&) override {
    return std::unique_ptr<varko::core::VideoSource>(std::make_unique<TimedSource>(interval_));
  }

 private:
  std::chrono::microseconds interval_;
};

std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {Fd(fds[0]), Fd(fds[1])};
}

struct Run {
  double seconds = 0;
  std::size_t frames = 0;
  std::size_t bytes = 0;
  std::vector<double> latency_ms;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The link as the agent runs it: a helper's serve loop on the far end of two
// pipes, the Hub attached to the near end, the engine reading the stream.
Run through_link(std::chrono::microseconds interval) {
  auto [cmd_r, cmd_w] = make_pipe();
  auto [evt_r, evt_w] = make_pipe();
  auto desktop = std::make_shared<Desktop>(interval);
  auto out = std::make_shared<varko::link::HelperOut>(std::make_unique<varko::link::FdWriter>(std::move(evt_w)));
  auto helper_in = std::make_shared<varko::link::FdReader>(std::move(cmd_r));
  auto served = std::async(std::launch::async, [desktop, out, helper_in] {
    return varko::link::serve(desktop, *helper_in, out);
  });
  auto hub = varko::link::Hub::create(std::make_shared<const std::function<void(const std::string&)>>([](const std::string&) {}));
  auto attached = std::async(std::launch::async, [hub, r = std::make_unique<varko::link::FdReader>(std::move(evt_r)),
                                                  w = std::make_unique<varko::link::FdWriter>(std::move(cmd_w))]() mutable {
    return hub->attach(std::move(r), std::move(w));
  });
  Run run;
  auto video = hub->video(varko::peer::Monitor{1, 0, 0, 1920, 1080, 100, true});
  if (video) {
    const auto t = Clock::now();
    for (;;) {
      auto next = (*video)->next_frame();
      auto* f = std::get_if<varko::core::EncodedFrame>(&next);
      if (f == nullptr) break;
      run.latency_ms.push_back(static_cast<double>(now_us() - f->pts_us) / 1000.0);
      run.bytes += f->data.size();
      ++run.frames;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t).count();
    video->reset();
  }
  // The helper's input ends, its serve loop returns, and its output closes
  // once nothing holds it, as when the helper process exits.
  hub->detach();
  (void)served.get();
  served = {};
  out.reset();
  (void)attached.get();
  return run;
}

// The reference: the same frames with the same 5-byte header and 13-byte
// record head written by one thread into a pipe and read by another.
Run through_pipe(std::chrono::microseconds interval) {
  auto [r, write_end] = make_pipe();
  auto writer = std::async(std::launch::async, [fd = std::move(write_end), interval]() mutable {
    const Fd w = std::move(fd);  // closed when the writer is done, not with the future
    const auto start = Clock::now();
    std::vector<std::uint8_t> head(18);
    for (std::size_t i = 0; i < kFrames; ++i) {
      if (interval.count() > 0) std::this_thread::sleep_until(start + interval * i);
      const auto& p = payloads()[i];
      const auto len = static_cast<std::uint32_t>(p.size() + 13);
      std::memcpy(head.data(), &len, 4);
      head[4] = 1;
      const std::uint64_t stamp = now_us();
      std::memcpy(head.data() + 9, &stamp, 8);
      if (::write(w.get(), head.data(), head.size()) != static_cast<ssize_t>(head.size())) std::abort();
      for (std::size_t off = 0; off < p.size();) {
        const ssize_t n = ::write(w.get(), p.data() + off, p.size() - off);
        if (n <= 0) std::abort();
        off += static_cast<std::size_t>(n);
      }
    }
  });
  auto read_all = [fd = r.get()](std::uint8_t* dst, std::size_t n) {
    for (std::size_t off = 0; off < n;) {
      const ssize_t got = ::read(fd, dst + off, n - off);
      if (got <= 0) return false;
      off += static_cast<std::size_t>(got);
    }
    return true;
  };
  Run run;
  const auto t = Clock::now();
  std::vector<std::uint8_t> head(18);
  while (read_all(head.data(), head.size())) {
    std::uint32_t len = 0;
    std::uint64_t stamp = 0;
    std::memcpy(&len, head.data(), 4);
    std::memcpy(&stamp, head.data() + 9, 8);
    std::vector<std::uint8_t> payload(len - 13);
    if (!read_all(payload.data(), payload.size())) break;
    run.latency_ms.push_back(static_cast<double>(now_us() - stamp) / 1000.0);
    run.bytes += payload.size();
    ++run.frames;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - t).count();
  writer.get();
  return run;
}

void BM_LinkVsPipe(benchmark::State& state) {
  std::vector<double> link_mbs, pipe_mbs;
  std::size_t lost = 0;
  (void)payloads();  // made before the first turn, not inside it
  for (auto _ : state) {
    // Alternating, so that a noisy moment is shared by both.
    const Run p = through_pipe(0us);
    const Run l = through_link(0us);
    lost += kFrames - l.frames;
    pipe_mbs.push_back(static_cast<double>(p.bytes) / p.seconds / 1e6);
    link_mbs.push_back(static_cast<double>(l.bytes) / l.seconds / 1e6);
  }
  const double l = varko::bench::median(link_mbs);
  const double p = varko::bench::median(pipe_mbs);
  state.counters["link_MBps"] = l;
  state.counters["pipe_MBps"] = p;
  state.counters["link_div_pipe"] = p > 0 ? l / p : 0;
  state.counters["frames_dropped"] = static_cast<double>(lost);
  std::printf("enlace %.0f MB/s, tubería %.0f MB/s, enlace ÷ tubería %.2f (objetivo ≥ 0.9); %zu de %zu fotogramas "
              "descartados\n",
              l, p, p > 0 ? l / p : 0, lost, kFrames * static_cast<std::size_t>(state.iterations()));
}
// Fifteen turns each: a turn in which the consumer was held up (the link then
// drops frames up to a key frame) does not decide the median.
BENCHMARK(BM_LinkVsPipe)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LinkLatencyAt60fps(benchmark::State& state) {
  std::vector<double> link, pipe;
  (void)payloads();
  for (auto _ : state) {
    const Run p = through_pipe(16667us);
    const Run l = through_link(16667us);
    pipe.insert(pipe.end(), p.latency_ms.begin(), p.latency_ms.end());
    link.insert(link.end(), l.latency_ms.begin(), l.latency_ms.end());
  }
  const double l50 = percentile(link, 0.5), l99 = percentile(link, 0.99);
  const double p50 = percentile(pipe, 0.5), p99 = percentile(pipe, 0.99);
  state.counters["link_ms_p50"] = l50;
  state.counters["link_ms_p99"] = l99;
  state.counters["pipe_ms_p50"] = p50;
  state.counters["pipe_ms_p99"] = p99;
  std::printf("por fotograma a 60 fps: enlace p50 %.3f ms p99 %.3f ms, tubería p50 %.3f ms p99 %.3f ms; añadido p50 "
              "%.3f ms p99 %.3f ms\n",
              l50, l99, p50, p99, l50 - p50, l99 - p99);
}
// 600 frames at 60 per second: 10 s per side.
BENCHMARK(BM_LinkLatencyAt60fps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
