// Whole engine sessions over the real transport on loopback: ICE with host
// candidates through an in-memory signalling relay, QUIC with the device
// keys. Each figure stands beside the bare transport it rides on, measured in
// the same run:
// - set-up: host and viewer tasks from nothing (`establish` included) to the
//   first complete frame at the viewer's sink, against the bare `establish` of
//   both ends with the first stream byte (p50/p99 over 20 sessions);
// - frame latency at 30 fps from the source's hand-over to the viewer's sink,
//   with the synthetic source and with a 1080p x264 stream at 8 Mbit/s made
//   by ffmpeg during the run and played by the file source, against
//   the bare datagram round trip of the same path (1400 bytes each way);
// - four sessions from one host process at 30 fps each: the frames each one
//   delivers in a three-second window and the process's CPU time (both ends
//   of every session, the ICE threads included) as a multiple of one
//   session's in the same window.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../libs/varko-transport/tests/ice/fakes.hpp"
#include "varko/core/annexb.hpp"
#include "varko/core/host_session.hpp"
#include "varko/core/platform.hpp"
#include "varko/core/synthetic_h264.hpp"
#include "varko/core/viewer_session.hpp"
#include "varko/device/software_key.hpp"
#include "varko/peer/memory_sinks.hpp"
#include "varko/transport/establish.hpp"

namespace {

using namespace varko;
using namespace varko::core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using transport::testing::MemorySignaling;

transport::LocalIdentityHandle identity() {
  auto key = device::SoftwareKey::generate();
  return *transport::LocalIdentity::create(std::make_shared<device::SoftwareKey>(std::move(key).value()));
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Devices {
  transport::LocalIdentityHandle viewer = identity();
  transport::LocalIdentityHandle host = identity();
};

proto::Lease make_lease(const Devices& d, const std::string& sid) {
  proto::Lease l;
  l.sid = sid;
  l.org = "org";
  l.viewer = "v";
  l.host = "h";
  l.vfp.assign(d.viewer->fingerprint().bytes.begin(), d.viewer->fingerprint().bytes.end());
  l.hfp.assign(d.host->fingerprint().bytes.begin(), d.host->fingerprint().bytes.end());
  l.authz = "manual";
  l.intent = "control";
  l.iat = 1'900'000'000;
  l.exp = l.iat + 600;
  l.mon = 4;
  return l;
}

transport::TransportTuning loopback() {
  transport::TransportTuning t;
  t.local_addresses = {"127.0.0.1"};
  return t;
}

// The connectors of both ends of one session over a fresh relay.
std::pair<Connector, Connector> ice_pair(rt::Executor ex, const Devices& d, const proto::Lease& l) {
  auto vs = std::make_shared<MemorySignaling>(ex);
  auto hs = std::make_shared<MemorySignaling>(ex);
  MemorySignaling::link(vs, hs);
  auto one = [ex, l](bool host, transport::LocalIdentityHandle id, transport::SignalingHandle sig) -> Connector {
    return [=]() -> rt::Task<Result<transport::SessionHandle, transport::TransportError>> {
      auto params = transport::params_from_lease(l, host, id->fingerprint(), {});
      if (!params) co_return err(params.error());
      co_return co_await transport::establish(ex, std::move(*params), id, sig, loopback());
    };
  };
  return {one(false, d.viewer, vs), one(true, d.host, hs)};
}

// Hand-over times at the source, by pts, and arrivals at the sink.
struct Times {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, Clock::time_point> sent;
  std::vector<double> latency_ms;
  std::size_t frames = 0;
  std::size_t bytes = 0;
};

class TimedSource final : public VideoSource {
 public:
  TimedSource(std::unique_ptr<VideoSource> inner, std::shared_ptr<Times> t) : inner_(std::move(inner)), t_(std::move(t)) {}
  NextFrame next_frame() override {
    auto f = inner_->next_frame();
    if (auto* e = std::get_if<EncodedFrame>(&f)) {
      std::lock_guard lock(t_->mu);
      t_->sent[e->pts_us] = Clock::now();
    }
    return f;
  }
  std::chrono::microseconds frame_interval() const override { return inner_->frame_interval(); }
  std::optional<KeyframeRequester> keyframe_requester() const override { return std::nullopt; }

 private:
  std::unique_ptr<VideoSource> inner_;
  std::shared_ptr<Times> t_;
};

class TimedSink final : public VideoSink {
 public:
  explicit TimedSink(std::shared_ptr<Times> t) : t_(std::move(t)) {}
  void on_frame(std::uint32_t, std::uint64_t, std::uint64_t pts, bool, std::vector<std::uint8_t> data) override {
    std::lock_guard lock(t_->mu);
    if (auto it = t_->sent.find(pts); it != t_->sent.end()) {
      t_->latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
      t_->sent.erase(it);
    }
    ++t_->frames;
    t_->bytes += data.size();
    t_->cv.notify_all();
  }
  void on_keyframe_needed(std::uint32_t) override {}

 private:
  std::shared_ptr<Times> t_;
};

using SourceMaker = std::function<std::unique_ptr<VideoSource>()>;

SourceMaker synthetic() {
  return [] { return std::make_unique<SyntheticH264>(std::nullopt, 33333us, 1, 30); };
}

class Factory final : public HostFactory {
 public:
  Factory(SourceMaker make, std::shared_ptr<Times> t) : make_(std::move(make)), t_(std::move(t)) {}
  Result<peer::Platform, std::string> platform() override {
    return peer::Platform{std::make_unique<peer::RecordingInput>(), std::make_unique<peer::MemoryClipboard>(),
                          std::make_unique<peer::FixedScreen>(std::vector<peer::Monitor>{peer::single_monitor()}),
                          std::make_unique<NoFiles>()};
  }
  Result<std::unique_ptr<VideoSource>, VideoError> video(const peer::Monitor&) override {
    return std::unique_ptr<VideoSource>(std::make_unique<TimedSource>(make_(), t_));
  }

 private:
  SourceMaker make_;
  std::shared_ptr<Times> t_;
};

// One running session: its host and viewer tasks.
struct Running {
  std::shared_ptr<Times> times = std::make_shared<Times>();
  std::optional<ViewerHandle> handle;
  std::future<CloseCause> host;
  std::future<CloseCause> viewer;
  rt::Sender<SessionSignal> host_signals{nullptr};
  rt::Sender<SessionSignal> viewer_signals{nullptr};
  rt::Sender<EndRequest> end{nullptr};
  Clock::time_point started;

  bool wait_frames(std::size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(times->mu);
    return times->cv.wait_for(lock, limit, [&] { return times->frames >= n; });
  }
  void stop() {
    handle->close();
    host.wait();
    viewer.wait();
  }
};

std::unique_ptr<Running> start(rt::Runtime& rt, const Devices& d, const std::string& sid, SourceMaker make) {
  auto r = std::make_unique<Running>();
  const auto lease = make_lease(d, sid);
  auto [viewer_connect, host_connect] = ice_pair(rt.executor(), d, lease);
  auto [hs_tx, hs_rx] = rt::unbounded<SessionSignal>();
  auto [vs_tx, vs_rx] = rt::unbounded<SessionSignal>();
  auto [end_tx, end_rx] = rt::unbounded<EndRequest>();
  r->host_signals = std::move(hs_tx);
  r->viewer_signals = std::move(vs_tx);
  r->end = std::move(end_tx);

  host::Context hc;
  hc.ex = rt.executor();
  hc.blocking = rt.blocking_executor();
  hc.signed_now = [t = lease.iat] { return t + 1; };
  hc.sid = sid;
  hc.lease = lease;
  hc.own_dev_id = lease.host;
  hc.build = "bench";
  hc.guard = std::make_shared<ManualLease>();
  hc.signals = std::move(hs_rx);
  hc.end_requests = std::move(end_rx);
  hc.config = HostConfig{std::make_shared<Factory>(std::move(make), r->times), nullptr};
  hc.connect = host_connect;

  auto vstart = make_viewer(sid, rt.blocking_executor());
  viewer::Context vc;
  vc.ex = rt.executor();
  vc.sid = sid;
  vc.lease = lease;
  vc.build = "bench";
  vc.signals = std::move(vs_rx);
  vc.commands = std::move(vstart.commands);
  vc.clip = vstart.clip;
  vc.sink = std::make_unique<TimedSink>(r->times);
  vc.probe = vstart.probe;
  vc.connect = viewer_connect;
  r->handle.emplace(std::move(vstart.handle));

  r->started = Clock::now();
  r->host = boost::asio::co_spawn(rt.executor(), host::run(std::move(hc)), boost::asio::use_future);
  r->viewer = boost::asio::co_spawn(rt.executor(), viewer::run(std::move(vc), std::move(vstart.closed)),
                                    boost::asio::use_future);
  return r;
}

// Both ends' bare `establish`, then the viewer's first byte on a stream
// accepted by the host.
double bare_setup(rt::Runtime& rt, const Devices& d, int i) {
  const auto lease = make_lease(d, "bare-" + std::to_string(i));
  auto [vc, hc] = ice_pair(rt.executor(), d, lease);
  const auto t0 = Clock::now();
  auto [vs, hs] = rt.block_on(rt::both(vc(), hc()));
  if (!vs || !hs) return -1;
  auto first_byte = [&]() -> rt::Task<bool> {
    auto opener = [](transport::SessionHandle viewer) -> rt::Task<bool> {
      auto s = co_await viewer->open(transport::StreamChannel::File);
      if (!s) co_return false;
      const Bytes one(1, 1);
      co_return (co_await s->send.write(one)).ok();
    };
    auto [opened, accepted] = co_await rt::both(opener(*vs), (*hs)->accept());
    co_return opened && accepted.ok();
  };
  const bool ok = rt.block_on(first_byte());
  const double ms = ms_since(t0);
  rt.block_on(transport::Session::close(*vs));
  rt.block_on(transport::Session::close(*hs));
  return ok ? ms : -1;
}

// The bare datagram round trip over a fresh path of the same kind.
std::vector<double> datagram_rtt(rt::Runtime& rt, const Devices& d, int count) {
  const auto lease = make_lease(d, "rtt");
  auto [vc, hc] = ice_pair(rt.executor(), d, lease);
  auto [vs, hs] = rt.block_on(rt::both(vc(), hc()));
  std::vector<double> out;
  if (!vs || !hs) return out;
  const Bytes payload(1400, 7);
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto echo = [&]() -> rt::Task<bool> {
      if (!(*vs)->send_datagram(transport::DatagramChannel::Video, payload)) co_return false;
      auto got = co_await (*hs)->recv_datagram();
      if (!got || !(*hs)->send_datagram(transport::DatagramChannel::Video, got->payload())) co_return false;
      co_return (co_await (*vs)->recv_datagram()).ok();
    };
    auto ok = rt.block_on(rt::with_timeout(*rt::system_clock(), 1s, echo()));
    if (ok && *ok) out.push_back(ms_since(t0));
  }
  rt.block_on(transport::Session::close(*vs));
  rt.block_on(transport::Session::close(*hs));
  return out;
}

void BM_SetupToFirstFrame(benchmark::State& state) {
  rt::Runtime rt(4, 2);
  Devices d;
  std::vector<double> session_ms, bare_ms;
  std::size_t failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      auto r = start(rt, d, "first-" + std::to_string(i), synthetic());
      if (r->wait_frames(1)) {
        session_ms.push_back(ms_since(r->started));
      } else {
        ++failed;
      }
      r->stop();
      const double bare = bare_setup(rt, d, i);
      if (bare >= 0) {
        bare_ms.push_back(bare);
      } else {
        ++failed;
      }
    }
  }
  state.counters["session_p50_ms"] = pct(session_ms, 0.5);
  state.counters["session_p99_ms"] = pct(session_ms, 0.99);
  state.counters["bare_p50_ms"] = pct(bare_ms, 0.5);
  state.counters["bare_p99_ms"] = pct(bare_ms, 0.99);
  state.counters["ratio_p50"] = pct(session_ms, 0.5) / std::max(pct(bare_ms, 0.5), 1e-9);
  state.counters["failed"] = double(failed);
}
BENCHMARK(BM_SetupToFirstFrame)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Three seconds of video at 30 fps after the first frame, then the bare round
// trip of a new path.
void latency(benchmark::State& state, SourceMaker make) {
  rt::Runtime rt(4, 2);
  Devices d;
  std::vector<double> rtt;
  std::shared_ptr<Times> times;
  for (auto _ : state) {
    auto r = start(rt, d, "latency", make);
    times = r->times;
    r->wait_frames(91);
    r->stop();
    rtt = datagram_rtt(rt, d, 90);
  }
  std::lock_guard lock(times->mu);
  // The first frame waits for the set-up; it is not a frame's latency.
  std::vector<double> lat(times->latency_ms.begin() + std::min<std::size_t>(1, times->latency_ms.size()),
                          times->latency_ms.end());
  state.counters["frames"] = double(times->frames);
  state.counters["kbytes_per_frame"] = times->frames ? double(times->bytes) / double(times->frames) / 1000 : 0;
  state.counters["latency_p50_ms"] = pct(lat, 0.5);
  state.counters["latency_p99_ms"] = pct(lat, 0.99);
  state.counters["datagram_rtt_p50_ms"] = pct(rtt, 0.5);
  state.counters["datagram_rtt_p99_ms"] = pct(rtt, 0.99);
  state.counters["ratio_p50"] = pct(lat, 0.5) / std::max(pct(rtt, 0.5), 1e-9);
}

void BM_FrameLatencySynthetic(benchmark::State& state) { latency(state, synthetic()); }
BENCHMARK(BM_FrameLatencySynthetic)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Four seconds of 1080p testsrc at 30 fps, 8 Mbit/s, no B-frames, a key frame
// every two seconds, as an Annex B file; made once per run. The pattern alone
// compresses to under 1 Mbit/s, so a little moving noise keeps the encoder at
// its rate, as a busy screen would. One slice per picture (no sliced
// threads), since the file source cuts the stream at every slice.
std::filesystem::path x264_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("varko-bench-" + std::to_string(::getpid()) + ".h264");
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=1920x1080:rate=30,noise=alls=12:allf=t "
        "-frames:v 120 -c:v libx264 "
        "-preset veryfast -bf 0 -b:v 8M -maxrate 8M -bufsize 8M -g 60 -pix_fmt yuv420p -f h264 '" +
        p.string() + "'";
    if (std::system(cmd.c_str()) != 0) return std::filesystem::path();
    return p;
  }();
  return path;
}

void BM_FrameLatencyX264_1080p(benchmark::State& state) {
  const auto path = x264_file();
  if (path.empty()) {
    state.SkipWithError("ffmpeg could not make the 1080p stream");
    return;
  }
  latency(state, [path]() -> std::unique_ptr<VideoSource> {
    auto f = AnnexBFile::open(path, 30);
    if (!f) std::abort();
    return std::make_unique<AnnexBFile>(std::move(*f));
  });
  std::error_code ignored;
  state.counters["file_mbit_per_s"] =
      double(std::filesystem::file_size(path, ignored)) * 8 / 4.0 / 1e6;  // 120 frames at 30 fps
  std::filesystem::remove(path, ignored);
}
BENCHMARK(BM_FrameLatencyX264_1080p)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// n sessions at once: frames each delivers in a three-second window once all
// are running, and the process's CPU seconds in that window.
struct Load {
  std::vector<std::size_t> frames;
  double cpu = 0;
};

Load run_sessions(rt::Runtime& rt, const Devices& d, int n) {
  std::vector<std::unique_ptr<Running>> all;
  for (int i = 0; i < n; ++i) all.push_back(start(rt, d, "load-" + std::to_string(n) + "-" + std::to_string(i), synthetic()));
  for (auto& r : all) r->wait_frames(1);
  std::vector<std::size_t> before;
  for (auto& r : all) {
    std::lock_guard lock(r->times->mu);
    before.push_back(r->times->frames);
  }
  const double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(3s);
  Load out;
  out.cpu = cpu_seconds() - cpu0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::lock_guard lock(all[i]->times->mu);
    out.frames.push_back(all[i]->times->frames - before[i]);
  }
  for (auto& r : all) r->stop();
  return out;
}

void BM_FourSessionsOneHost(benchmark::State& state) {
  rt::Runtime rt(4, 2);
  Devices d;
  Load one, four;
  for (auto _ : state) {
    one = run_sessions(rt, d, 1);
    four = run_sessions(rt, d, 4);
  }
  state.counters["one_frames"] = double(one.frames.at(0));
  state.counters["one_cpu_s"] = one.cpu;
  for (std::size_t i = 0; i < four.frames.size(); ++i) {
    state.counters["four_frames_" + std::to_string(i)] = double(four.frames[i]);
  }
  state.counters["four_cpu_s"] = four.cpu;
  state.counters["cpu_ratio"] = four.cpu / std::max(one.cpu, 1e-9);
}
BENCHMARK(BM_FourSessionsOneHost)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
