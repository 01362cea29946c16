// Two Cores on loopback, signed in to the service stand-in (HTTPS and
// signalling): the time from a viewer's connect by display ID to the first
// frame at its sink, through the service's brokering, the host's approval,
// ICE with host candidates and QUIC (p50/p99 over 20 sessions). Beside it,
// in the same run, what that path stands on: the bare transport set-up (ICE
// host candidates and QUIC through an in-memory signalling relay) up to the
// first stream byte.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "../libs/varko-transport/tests/ice/fakes.hpp"
#include "varko/core/core.hpp"
#include "varko/core/platform.hpp"
#include "varko/core/synthetic_h264.hpp"
#include "varko/device/software_key.hpp"
#include "varko/peer/memory_sinks.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/service/service.hpp"
#include "varko/service/signal_service.hpp"
#include "varko/tls/pinned.hpp"
#include "varko/transport/establish.hpp"

namespace {

using namespace varko;
using namespace varko::core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 20;

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

class Factory final : public HostFactory {
 public:
  Result<peer::Platform, std::string> platform() override {
    return peer::Platform{std::make_unique<peer::RecordingInput>(), std::make_unique<peer::MemoryClipboard>(),
                          std::make_unique<peer::FixedScreen>(std::vector<peer::Monitor>{peer::single_monitor()}),
                          std::make_unique<NoFiles>()};
  }
  Result<std::unique_ptr<VideoSource>, VideoError> video(const peer::Monitor&) override {
    return std::unique_ptr<VideoSource>(std::make_unique<SyntheticH264>(SyntheticH264::standard()));
  }
};

// The moment the first frame arrives.
struct FirstFrame {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> at;
};

class FirstFrameSink final : public VideoSink {
 public:
  explicit FirstFrameSink(std::shared_ptr<FirstFrame> f) : f_(std::move(f)) {}
  void on_frame(std::uint32_t, std::uint64_t, std::uint64_t, bool, std::vector<std::uint8_t>) override {
    std::lock_guard lock(f_->mu);
    if (!f_->at) {
      f_->at = Clock::now();
      f_->cv.notify_all();
    }
  }
  void on_keyframe_needed(std::uint32_t) override {}

 private:
  std::shared_ptr<FirstFrame> f_;
};

// The host's person says yes to every session at once.
rt::Task<void> approve_all(Core host) {
  auto rx = host.status();
  for (;;) {
    auto st = rx.borrow();
    for (const auto& [sid, info] : st.sessions) {
      if (std::holds_alternative<session_state::Asking>(info.state)) (void)host.respond_with(sid, Decision::Full);
    }
    co_await rx.changed();
  }
}

template <class Pred>
bool wait_for_status(rt::Runtime& rt, const Core& core, Pred pred) {
  auto rx = core.status();
  const auto limit = Clock::now() + 20s;
  while (!pred(rx.borrow())) {
    if (Clock::now() > limit) return false;
    (void)rt.block_on(rt::with_timeout(*rt::system_clock(), 1s, rx.changed()));
  }
  return true;
}

std::vector<double> core_sessions(rt::Runtime& rt, const std::filesystem::path& dir, benchmark::State& state) {
  std::vector<double> out;
  auto svc = service::Service::start(rt.executor(), service::Service::Options{dir, std::nullopt});
  auto sig = service::SignalService::attach(*svc);
  auto config = [&](const std::string& name) {
    auto c = CoreConfig::make(dir / name, svc->api_url(), sig->url(),
                              proto::Trust{{svc->root_key().anchor()}, {svc->sig_key().anchor()}});
    c.tls = *tls::Pinned::with(*tls::parse_pins(svc->pin()), svc->ca_file());
    c.machine = api::Machine{};
    c.tuning.local_addresses = {"127.0.0.1"};
    return c;
  };
  const CoreRuntime runtime{rt.executor(), rt.blocking_executor(), rt::system_clock(), nullptr};
  auto host_cfg = config("anfitrion");
  host_cfg.host = HostConfig{std::make_shared<Factory>(), nullptr};
  auto host = rt.block_on(Core::start(runtime, std::move(host_cfg), std::nullopt));
  auto viewer = rt.block_on(Core::start(runtime, config("visor"), std::nullopt));
  if (!host.ok() || !viewer.ok()) {
    state.SkipWithError("no se pudo arrancar el núcleo");
    rt.block_on(svc->stop());
    return out;
  }
  auto online = [](const CoreStatus& s) { return std::holds_alternative<device_state::Online>(s.state); };
  if (!wait_for_status(rt, *host, online) || !wait_for_status(rt, *viewer, online)) {
    state.SkipWithError("sin conexión de señalización");
  } else {
    rt::TaskGroup helpers(rt.executor());
    helpers.spawn(approve_all(*host));
    const std::string display = std::to_string(host->status_now().identity->display_id);
    for (int i = 0; i < kSessions; ++i) {
      auto first = std::make_shared<FirstFrame>();
      const auto t0 = Clock::now();
      auto handle = rt.block_on(viewer->connect(display, "control", std::make_unique<FirstFrameSink>(first)));
      if (!handle.ok()) {
        state.SkipWithError(text(handle.error()).c_str());
        break;
      }
      {
        std::unique_lock lock(first->mu);
        if (!first->cv.wait_for(lock, 20s, [&] { return first->at.has_value(); })) {
          state.SkipWithError("no llegó ningún fotograma");
          break;
        }
        out.push_back(std::chrono::duration<double, std::milli>(*first->at - t0).count());
      }
      const std::string sid = handle->sid();
      handle->close();
      (void)rt.block_on(handle->wait_closed());
      // The host's side is over too before the next session starts.
      (void)wait_for_status(rt, *host, [&](const CoreStatus& s) {
        auto it = s.sessions.find(sid);
        return it == s.sessions.end() || std::holds_alternative<session_state::Closed>(it->second.state);
      });
    }
    helpers.cancel();
    rt.block_on(helpers.join());
  }
  viewer->shutdown();
  host->shutdown();
  rt.block_on(svc->stop());
  return out;
}

transport::LocalIdentityHandle identity() {
  auto key = device::SoftwareKey::generate();
  return *transport::LocalIdentity::create(std::make_shared<device::SoftwareKey>(std::move(key).value()));
}

// ICE with host candidates and QUIC between two identities, relayed in
// memory, up to the first byte on a stream.
double bare_transport(rt::Runtime& rt, const transport::LocalIdentityHandle& v,
                      const transport::LocalIdentityHandle& h) {
  transport::TransportTuning tuning;
  tuning.local_addresses = {"127.0.0.1"};
  auto params = [&](bool host) {
    transport::EstablishParams p;
    p.session = transport::SessionParams{"bench", host ? v->fingerprint() : h->fingerprint(), host, false};
    return p;
  };
  auto vs = std::make_shared<transport::testing::MemorySignaling>(rt.executor());
  auto hs = std::make_shared<transport::testing::MemorySignaling>(rt.executor());
  transport::testing::MemorySignaling::link(vs, hs);
  auto ex = rt.executor();
  const auto t0 = Clock::now();
  auto [a, b] = rt.block_on(rt::both(transport::establish(ex, params(false), v, vs, tuning),
                                     transport::establish(ex, params(true), h, hs, tuning)));
  if (!a.ok() || !b.ok()) return -1;
  auto first_byte = [](transport::SessionHandle viewer, transport::SessionHandle host) -> rt::Task<bool> {
    auto opener = [](transport::SessionHandle s) -> rt::Task<bool> {
      auto stream = co_await s->open(transport::StreamChannel::File);
      if (!stream) co_return false;
      const Bytes one(1, 1);
      co_return (co_await stream->send.write(one)).ok();
    };
    auto [opened, accepted] = co_await rt::both(opener(viewer), host->accept());
    co_return opened && accepted.ok();
  };
  const bool ok = rt.block_on(first_byte(*a, *b));
  const double ms = ms_since(t0);
  rt.block_on(transport::Session::close(*a));
  rt.block_on(transport::Session::close(*b));
  return ok ? ms : -1;
}

void BM_DisplayIdToFirstFrame(benchmark::State& state) {
  rt::Runtime rt(4, 2);
  const auto dir = std::filesystem::temp_directory_path() / ("varko-bench-core-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto v = identity(), h = identity();
  std::vector<double> core_ms, bare_ms;
  for (auto _ : state) {
    core_ms = core_sessions(rt, dir, state);
    for (int i = 0; i < kSessions; ++i) {
      const double ms = bare_transport(rt, v, h);
      if (ms >= 0) bare_ms.push_back(ms);
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["sessions"] = double(core_ms.size());
  state.counters["core_p50_ms"] = pct(core_ms, 0.5);
  state.counters["core_p99_ms"] = pct(core_ms, 0.99);
  state.counters["transport_p50_ms"] = pct(bare_ms, 0.5);
  state.counters["transport_p99_ms"] = pct(bare_ms, 0.99);
  state.counters["ratio_p50"] = pct(core_ms, 0.5) / std::max(pct(bare_ms, 0.5), 1e-9);
  state.counters["ratio_p99"] = pct(core_ms, 0.99) / std::max(pct(bare_ms, 0.99), 1e-9);
}
BENCHMARK(BM_DisplayIdToFirstFrame)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
