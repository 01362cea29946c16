// Whole engine sessions over the in-memory link, each figure beside the bare
// transport it stands on, measured in the same run:
// - set-up: host and viewer tasks from nothing to the first complete frame at
//   the viewer's sink, against the bare QUIC set-up with the first stream byte
//   (p50/p99 over 20 sessions);
// - frame latency at 30 fps from the synthetic source's hand-over to the
//   viewer's sink, against the bare datagram round trip of the same link.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "varko/core/host_session.hpp"
#include "varko/core/platform.hpp"
#include "varko/core/synthetic_h264.hpp"
#include "varko/core/viewer_session.hpp"
#include "varko/device/software_key.hpp"
#include "varko/peer/memory_sinks.hpp"
#include "varko/transport/memory_link.hpp"

namespace {

using namespace varko;
using namespace varko::core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

transport::LocalIdentityHandle identity() {
  auto key = device::SoftwareKey::generate();
  return *transport::LocalIdentity::create(std::make_shared<device::SoftwareKey>(std::move(key).value()));
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

// Hand-over times of the synthetic source, by frame number, and arrival times
// at the sink.
struct Times {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, Clock::time_point> sent;
  std::vector<double> latency_ms;
  std::size_t frames = 0;
};

class TimedSource final : public VideoSource {
 public:
  explicit TimedSource(std::shared_ptr<Times> t) : t_(std::move(t)) {}
  NextFrame next_frame() override {
    auto f = inner_.frame(n_++);
    std::lock_guard lock(t_->mu);
    t_->sent[f.pts_us] = Clock::now();
    return f;
  }
  std::chrono::microseconds frame_interval() const override { return 33333us; }
  std::optional<KeyframeRequester> keyframe_requester() const override { return std::nullopt; }

 private:
  SyntheticH264 inner_{std::nullopt, 33333us, 1, 30};
  std::uint64_t n_ = 0;
  std::shared_ptr<Times> t_;
};

class TimedSink final : public VideoSink {
 public:
  explicit TimedSink(std::shared_ptr<Times> t) : t_(std::move(t)) {}
  void on_frame(std::uint32_t, std::uint64_t, std::uint64_t pts, bool, std::vector<std::uint8_t>) override {
    std::lock_guard lock(t_->mu);
    auto it = t_->sent.find(pts);
    if (it != t_->sent.end()) {
      t_->latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    }
    ++t_->frames;
    t_->cv.notify_all();
  }
  void on_keyframe_needed(std::uint32_t) override {}

 private:
  std::shared_ptr<Times> t_;
};

class Factory final : public HostFactory {
 public:
  explicit Factory(std::shared_ptr<Times> t) : t_(std::move(t)) {}
  Result<peer::Platform, std::string> platform() override {
    return peer::Platform{std::make_unique<peer::RecordingInput>(), std::make_unique<peer::MemoryClipboard>(),
                          std::make_unique<peer::FixedScreen>(std::vector<peer::Monitor>{peer::single_monitor()}),
                          std::make_unique<NoFiles>()};
  }
  Result<std::unique_ptr<VideoSource>, VideoError> video() override {
    return std::unique_ptr<VideoSource>(std::make_unique<TimedSource>(t_));
  }

 private:
  std::shared_ptr<Times> t_;
};

// One session until `frames` frames reached the sink; the time to the first.
double run_session(rt::Runtime& rt, const transport::LocalIdentityHandle& v, const transport::LocalIdentityHandle& h,
                   std::shared_ptr<Times> times, std::size_t frames) {
  auto [a, b] = transport::MemoryLink::pair();
  auto ex = rt.executor();
  proto::Lease lease;
  lease.sid = "bench";
  lease.viewer = "v";
  lease.host = "h";
  lease.authz = "manual";
  lease.intent = "control";
  lease.iat = 1'900'000'000;
  lease.exp = lease.iat + 600;
  auto guard = std::make_shared<ManualLease>();
  auto [hs_tx, hs_rx] = rt::unbounded<SessionSignal>();
  auto [vs_tx, vs_rx] = rt::unbounded<SessionSignal>();
  auto [end_tx, end_rx] = rt::unbounded<EndRequest>();
  host::Context hc;
  hc.ex = ex;
  hc.blocking = rt.blocking_executor();
  hc.signed_now = [] { return std::uint64_t{1'900'000'001}; };
  hc.sid = lease.sid;
  hc.lease = lease;
  hc.own_dev_id = "h";
  hc.build = "bench";
  hc.guard = guard;
  hc.signals = std::move(hs_rx);
  hc.end_requests = std::move(end_rx);
  hc.config = HostConfig{std::make_shared<Factory>(times), nullptr};
  hc.connect = [ex, b, h, v] {
    return transport::Session::connect(ex, b, h, {"bench", v->fingerprint(), true, false}, {});
  };
  auto start = make_viewer(lease.sid);
  viewer::Context vc;
  vc.ex = ex;
  vc.sid = lease.sid;
  vc.lease = lease;
  vc.build = "bench";
  vc.signals = std::move(vs_rx);
  vc.commands = std::move(start.commands);
  vc.clip = start.clip;
  vc.sink = std::make_unique<TimedSink>(times);
  vc.probe = start.probe;
  vc.connect = [ex, a, h, v] {
    return transport::Session::connect(ex, a, v, {"bench", h->fingerprint(), false, false}, {});
  };
  const auto t0 = Clock::now();
  auto hf = boost::asio::co_spawn(ex, host::run(std::move(hc)), boost::asio::use_future);
  auto vf = boost::asio::co_spawn(ex, viewer::run(std::move(vc), std::move(start.closed)), boost::asio::use_future);
  double first = 0;
  {
    std::unique_lock lock(times->mu);
    times->cv.wait_for(lock, 10s, [&] { return times->frames >= 1; });
    first = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    times->cv.wait_for(lock, 30s, [&] { return times->frames >= frames; });
  }
  start.handle.close();
  hf.wait();
  vf.wait();
  return first;
}

double bare_setup(rt::Runtime& rt, const transport::LocalIdentityHandle& v, const transport::LocalIdentityHandle& h) {
  auto [a, b] = transport::MemoryLink::pair();
  auto ex = rt.executor();
  const auto t0 = Clock::now();
  auto [vs, hs] = rt.block_on(
      rt::both(transport::Session::connect(ex, a, v, {"bench", h->fingerprint(), false, false}, {}),
               transport::Session::connect(ex, b, h, {"bench", v->fingerprint(), true, false}, {})));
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
  (void)rt.block_on(first_byte());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  rt.block_on(transport::Session::close(*vs));
  rt.block_on(transport::Session::close(*hs));
  return ms;
}

void BM_SetupToFirstFrame(benchmark::State& state) {
  rt::Runtime rt(4, 2);
  auto v = identity(), h = identity();
  std::vector<double> session_ms, bare_ms;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      session_ms.push_back(run_session(rt, v, h, std::make_shared<Times>(), 1));
      bare_ms.push_back(bare_setup(rt, v, h));
    }
  }
  state.counters["session_p50_ms"] = pct(session_ms, 0.5);
  state.counters["session_p99_ms"] = pct(session_ms, 0.99);
  state.counters["bare_p50_ms"] = pct(bare_ms, 0.5);
  state.counters["bare_p99_ms"] = pct(bare_ms, 0.99);
  state.counters["ratio_p50"] = pct(session_ms, 0.5) / std::max(pct(bare_ms, 0.5), 1e-9);
}
BENCHMARK(BM_SetupToFirstFrame)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FrameLatency30fps(benchmark::State& state) {
  rt::Runtime rt(4, 2);
  auto v = identity(), h = identity();
  auto times = std::make_shared<Times>();
  std::vector<double> rtt_ms;
  for (auto _ : state) {
    run_session(rt, v, h, times, 90);  // three seconds of video
    // The bare datagram round trip of the same link, 1400 bytes each way.
    auto [a, b] = transport::MemoryLink::pair();
    auto ex = rt.executor();
    auto [vs, hs] = rt.block_on(
        rt::both(transport::Session::connect(ex, a, v, {"bench", h->fingerprint(), false, false}, {}),
                 transport::Session::connect(ex, b, h, {"bench", v->fingerprint(), true, false}, {})));
    const Bytes payload(1400, 7);
    for (int i = 0; i < 90; ++i) {
      const auto t0 = Clock::now();
      auto echo = [&]() -> rt::Task<bool> {
        if (!(*vs)->send_datagram(transport::DatagramChannel::Video, payload)) co_return false;
        auto got = co_await (*hs)->recv_datagram();
        if (!got || !(*hs)->send_datagram(transport::DatagramChannel::Video, got->payload())) co_return false;
        co_return (co_await (*vs)->recv_datagram()).ok();
      };
      auto ok = rt.block_on(rt::with_timeout(*rt::system_clock(), 1s, echo()));
      if (ok && *ok) rtt_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    rt.block_on(transport::Session::close(*vs));
    rt.block_on(transport::Session::close(*hs));
  }
  std::lock_guard lock(times->mu);
  state.counters["frames"] = double(times->frames);
  state.counters["latency_p50_ms"] = pct(times->latency_ms, 0.5);
  state.counters["latency_p99_ms"] = pct(times->latency_ms, 0.99);
  state.counters["datagram_rtt_p50_ms"] = pct(rtt_ms, 0.5);
  state.counters["ratio_p50"] = pct(times->latency_ms, 0.5) / std::max(pct(rtt_ms, 0.5), 1e-9);
}
BENCHMARK(BM_FrameLatency30fps)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
