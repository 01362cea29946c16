// Screen capture latency on a private X server (Xvfb, 1920x1080, 30 fps):
// the screen changes every 100 ms (a pattern of bars that numbers the
// change), and each pipeline's output is decoded here as a viewer would; the
// figure is the time from the change to the first decoded picture that shows
// it. Our capture helper (MIT-SHM, libswscale, libx264 real-time settings,
// capture unit records) runs beside the tool a user would pick instead,
// `ffmpeg -f x11grab ... -c:v libx264 -tune zerolatency` with the same size,
// rate, preset, bit rate and key-frame period, in the same run. ffmpeg writes
// its frames in NUT, whose frame headers carry each frame's size, so that a
// frame is decoded as soon as its last byte arrives, as ours are. Reported:
// p50 and p99 of each, their ratio varko ÷ ffmpeg (lower is better), and CPU
// time per encoded frame.
// Then the same change-to-decoded figure at the viewer of a whole session
// (host and viewer tasks of the engine over QUIC on the in-memory link, the
// host's video from the host factory), beside our helper decoded directly.
#include <benchmark/benchmark.h>

#include "../tests/e2e/session_rig.hpp"
#include "median.hpp"
#include "processes.hpp"
#include "varko/capture/record.hpp"
#include "varko/capture/testing/screen.hpp"
#include "varko/input/testing/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <array>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChanges = 40;
constexpr int kBars = 6;  // change number in binary, one bar per bit

// A child with its standard output on a pipe.
struct Proc {
  pid_t pid = -1;
  int out = -1;
  int in = -1;

  Proc(std::vector<std::string> args) {
    int o[2], i[2];
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(i, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(o[1]);
    ::close(i[0]);
    out = o[0];
    in = i[1];
  }
  // CPU seconds (user + system) used so far.
  double cpu() const { return varko::bench::cpu_seconds(pid); }
  ~Proc() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
  }
};

// The change number shown by a decoded picture, or -1 for none.
int shown(const varko::capture::testing::Decoder& dec) {
  int n = 0;
  for (int b = 0; b < kBars; ++b) {
    const auto c = dec.at(b * 320 + 160, 540);
    const bool on = c.r > 128;
    const bool off = c.r < 64;
    if (!on && !off) return -1;
    if (on) n |= 1 << b;
  }
  return n;
}

void draw_change(Display* d, GC gc, int n) {
  for (int b = 0; b < kBars; ++b) {
    XSetForeground(d, gc, (n >> b) & 1 ? 0xFFFFFF : 0x000000);
    XFillRectangle(d, DefaultRootWindow(d), gc, b * 320, 0, 320, 1080);
  }
  XSync(d, False);
}

struct Figures {
  std::vector<double> latency_ms;
  double cpu_ms_per_frame = 0;
  std::size_t frames = 0;
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Changes the screen kChanges times while `units` decodes what the pipeline
// writes; `feed` turns the pipe's bytes into pictures.
template <class Feed>
Figures measure(Proc& proc, Feed feed) {
  Display* d = XOpenDisplay(nullptr);
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  draw_change(d, gc, 0);
  std::vector<Clock::time_point> changed(kChanges + 1);
  std::vector<double> latency(kChanges + 1, -1);
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::size_t frames = 0;
  std::thread reader([&] {
    varko::capture::testing::Decoder dec;
    feed(proc.out, stop, [&](bool picture) {
      std::lock_guard lock(mu);
      ++frames;
      if (!picture) return;
      const int n = shown(dec);
      if (n > 0 && n <= kChanges && latency[n] < 0 && changed[n] != Clock::time_point{}) {
        latency[n] = std::chrono::duration<double, std::milli>(Clock::now() - changed[n]).count();
      }
    }, dec);
  });
  // Let the pipeline start and settle on the first picture.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double cpu0 = proc.cpu();
  std::size_t frames0 = 0;
  {
    std::lock_guard lock(mu);
    frames0 = frames;
  }
  for (int n = 1; n <= kChanges; ++n) {
    draw_change(d, gc, n);
    {
      std::lock_guard lock(mu);
      changed[n] = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Figures f;
  {
    std::lock_guard lock(mu);
    f.frames = frames - frames0;
    for (int n = 1; n <= kChanges; ++n) {
      if (latency[n] >= 0) f.latency_ms.push_back(latency[n]);
    }
  }
  f.cpu_ms_per_frame = f.frames ? (proc.cpu() - cpu0) * 1000.0 / static_cast<double>(f.frames) : 0;
  stop = true;
  ::kill(proc.pid, SIGKILL);
  reader.join();
  XFreeGC(d, gc);
  XCloseDisplay(d);
  return f;
}

bool read_all(int fd, std::uint8_t* p, std::size_t n, const std::atomic<bool>& stop) {
  while (n > 0 && !stop) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return n == 0;
}

// Our helper: capture unit records, one access unit each.
void feed_records(int fd, const std::atomic<bool>& stop, const std::function<void(bool)>& on,
                  varko::capture::testing::Decoder& dec) {
  std::vector<std::uint8_t> payload;
  while (!stop) {
    std::array<std::uint8_t, varko::capture::record::kHeaderSize> h{};
    if (!read_all(fd, h.data(), h.size(), stop)) return;
    const auto header = varko::capture::record::decode(h);
    payload.resize(header.length);
    if (!read_all(fd, payload.data(), payload.size(), stop)) return;
    on(dec.decode(payload));
  }
}

// ffmpeg: H.264 in NUT, read by libavformat from the pipe; each packet is
// one access unit, handed on once its last byte is read.
void feed_container(int fd, const std::atomic<bool>& stop, const std::function<void(bool)>& on,
                    varko::capture::testing::Decoder& dec) {
  struct Source {
    int fd;
    const std::atomic<bool>* stop;
  } source{fd, &stop};
  constexpr int kBuffer = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  AVIOContext* io = avio_alloc_context(
      buffer, kBuffer, 0, &source,
      [](void* opaque, std::uint8_t* to, int size) -> int {
        auto* src = static_cast<Source*>(opaque);
        if (src->stop->load()) return AVERROR_EOF;
        const ssize_t r = ::read(src->fd, to, static_cast<std::size_t>(size));
        return r > 0 ? static_cast<int>(r) : AVERROR_EOF;
      },
      nullptr, nullptr);
  AVFormatContext* fmt = avformat_alloc_context();
  fmt->pb = io;
  if (avformat_open_input(&fmt, nullptr, av_find_input_format("nut"), nullptr) == 0) {
    AVPacket* packet = av_packet_alloc();
    while (!stop && av_read_frame(fmt, packet) >= 0) {
      if (packet->stream_index == 0) {
        on(dec.decode(std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size))));
      }
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&fmt);
  }
  av_freep(&io->buffer);
  avio_context_free(&io);
}

void BM_CaptureChangeToDecoded(benchmark::State& state) {
  varko::input::testing::Xvfb server;
  ::setenv("DISPLAY", server.display().c_str(), 1);
  Figures ours, theirs;
  for (auto _ : state) {
    {
      Proc p({VARKO_CAPTURE_HELPER});
      ours = measure(p, feed_records);
    }
    {
      Proc p({"ffmpeg", "-loglevel", "error", "-f", "x11grab", "-framerate", "30", "-video_size", "1920x1080", "-i",
              server.display(), "-c:v", "libx264", "-preset", "superfast", "-tune", "zerolatency", "-profile:v",
              "high", "-bf", "0", "-g", "30", "-b:v", "8M", "-maxrate", "8M", "-bufsize", "4M", "-pix_fmt", "yuv420p", "-flush_packets", "1",
              "-bsf:v", "dump_extra", "-f", "nut", "-"});
      theirs = measure(p, feed_container);
    }
  }
  const double o50 = pct(ours.latency_ms, 0.5), o99 = pct(ours.latency_ms, 0.99);
  const double f50 = pct(theirs.latency_ms, 0.5), f99 = pct(theirs.latency_ms, 0.99);
  state.counters["helper_p50_ms"] = o50;
  state.counters["helper_p99_ms"] = o99;
  state.counters["ffmpeg_p50_ms"] = f50;
  state.counters["ffmpeg_p99_ms"] = f99;
  state.counters["p50_ratio"] = f50 > 0 ? o50 / f50 : 0;
  state.counters["p99_ratio"] = f99 > 0 ? o99 / f99 : 0;
  state.counters["helper_cpu_ms_per_frame"] = ours.cpu_ms_per_frame;
  state.counters["ffmpeg_cpu_ms_per_frame"] = theirs.cpu_ms_per_frame;
  state.counters["cpu_ratio"] = theirs.cpu_ms_per_frame > 0 ? ours.cpu_ms_per_frame / theirs.cpu_ms_per_frame : 0;
  varko::bench::print_comparison("cambio en pantalla → imagen decodificada", ours.latency_ms, "ffmpeg x11grab",
                                 theirs.latency_ms, "ms", varko::bench::Better::Lower);
  std::printf("p99: varko %.1f ms, ffmpeg %.1f ms, varko ÷ ffmpeg %.2f; CPU por fotograma: varko %.2f ms, ffmpeg %.2f ms, varko ÷ ffmpeg %.2f (menor es mejor)\n",
              o99, f99, f99 > 0 ? o99 / f99 : 0, ours.cpu_ms_per_frame, theirs.cpu_ms_per_frame,
              theirs.cpu_ms_per_frame > 0 ? ours.cpu_ms_per_frame / theirs.cpu_ms_per_frame : 0);
  state.counters["changes_seen_helper"] = static_cast<double>(ours.latency_ms.size());
  state.counters["changes_seen_ffmpeg"] = static_cast<double>(theirs.latency_ms.size());
}
// One run (about 12 s): each pipeline gets 40 changes.
BENCHMARK(BM_CaptureChangeToDecoded)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The viewer's sink of the session: decodes every frame and notes when each
// change first shows.
struct Marks {
  std::mutex mu;
  std::vector<Clock::time_point> changed = std::vector<Clock::time_point>(kChanges + 1);
  std::vector<double> latency = std::vector<double>(kChanges + 1, -1);
};

class MarkingSink final : public varko::core::VideoSink {
 public:
  explicit MarkingSink(std::shared_ptr<Marks> m) : marks_(std::move(m)) {}
  void on_frame(std::uint32_t, std::uint64_t, std::uint64_t, bool, std::vector<std::uint8_t> data) override {
    if (!dec_.decode(data)) return;
    const int n = shown(dec_);
    std::lock_guard lock(marks_->mu);
    if (n > 0 && n <= kChanges && marks_->latency[n] < 0 && marks_->changed[n] != Clock::time_point{}) {
      marks_->latency[n] = std::chrono::duration<double, std::milli>(Clock::now() - marks_->changed[n]).count();
    }
  }
  void on_keyframe_needed(std::uint32_t) override {}

 private:
  std::shared_ptr<Marks> marks_;
  varko::capture::testing::Decoder dec_;
};

void BM_SessionChangeToDecoded(benchmark::State& state) {
  varko::input::testing::Xvfb server;
  ::setenv("DISPLAY", server.display().c_str(), 1);
  Figures direct;
  std::vector<double> session;
  for (auto _ : state) {
    {
      Proc p({VARKO_CAPTURE_HELPER});
      direct = measure(p, feed_records);
    }
    auto marks = std::make_shared<Marks>();
    Display* d = XOpenDisplay(nullptr);
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    draw_change(d, gc, 0);
    varko::e2e::SessionRig rig(VARKO_CAPTURE_HELPER, std::make_unique<MarkingSink>(marks));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    for (int n = 1; n <= kChanges; ++n) {
      draw_change(d, gc, n);
      {
        std::lock_guard lock(marks->mu);
        marks->changed[n] = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)rig.close();
    std::lock_guard lock(marks->mu);
    for (int n = 1; n <= kChanges; ++n) {
      if (marks->latency[n] >= 0) session.push_back(marks->latency[n]);
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
  const double d50 = pct(direct.latency_ms, 0.5), d99 = pct(direct.latency_ms, 0.99);
  const double s50 = pct(session, 0.5), s99 = pct(session, 0.99);
  state.counters["helper_p50_ms"] = d50;
  state.counters["helper_p99_ms"] = d99;
  state.counters["session_p50_ms"] = s50;
  state.counters["session_p99_ms"] = s99;
  state.counters["p50_ratio"] = d50 > 0 ? s50 / d50 : 0;
  state.counters["p99_ratio"] = d99 > 0 ? s99 / d99 : 0;
  state.counters["changes_seen_session"] = static_cast<double>(session.size());
}
// One run (about 13 s).
BENCHMARK(BM_SessionChangeToDecoded)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
