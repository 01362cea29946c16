// Sessions brokered through the signalling service on loopback: CONNECT from
// one device until both devices hold a verified lease (the viewer from
// CONNECT_PENDING, the host from INCOMING), and the session's end. Beside it,
// in the same run, a bare WebSocket echo round trip over the same kind of
// pinned TLS connection to the same server: the floor a signalling round trip
// stands on. The program prints both figures and their ratio.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <spdlog/spdlog.h>

#include "varko/device/software_key.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/service/service.hpp"
#include "varko/service/signal_service.hpp"
#include "varko/signal/signal_client.hpp"
#include "varko/signal/wss.hpp"

namespace {

using namespace varko;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ev = signal::client::ev;

struct Figures {
  std::vector<double> us;
  void add(std::chrono::steady_clock::duration d) { us.push_back(std::chrono::duration<double, std::micro>(d).count()); }
  double pct(double p) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))];
  }
};
Figures g_session, g_echo;

// Echoes every message of a WebSocket.
rt::Task<void> echo(service::TlsStream stream, service::Request req) {
  boost::beast::websocket::stream<service::TlsStream> ws(std::move(stream));
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(ws).set_option(asio::ip::tcp::no_delay(true), ec);
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  for (;;) {
    boost::beast::flat_buffer buf;
    co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws.binary(true);
    co_await ws.async_write(buf.data(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

struct World {
  rt::Runtime runtime{2};
  std::optional<rt::TaskGroup> group{std::in_place, runtime.executor()};
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("varko-signal-bench-" + std::to_string(::getpid()));
  std::unique_ptr<service::Service> svc;
  std::shared_ptr<service::SignalService> sig;
  std::optional<tls::Pinned> pinned;
  struct Device {
    device::DeviceKeyHandle key;
    std::optional<signal::SignalClient> client;
    std::optional<rt::Receiver<signal::client::Event>> events;
    std::uint64_t display_id = 0;
  };
  Device host, viewer;

  World() {
    spdlog::set_level(spdlog::level::off);
    std::filesystem::create_directories(dir);
    svc = service::Service::start(runtime.executor(), service::Service::Options{dir, std::nullopt, service::system_wall_clock()});
    sig = service::SignalService::attach(*svc);
    svc->server().upgrade("/echo", echo);
    pinned.emplace(std::move(*tls::Pinned::with(*tls::parse_pins(svc->pin()), svc->ca_file())));
    open(host, "anfitrion");
    open(viewer, "visor");
  }
  ~World() {
    host.client.reset();
    viewer.client.reset();
    group.reset();
    runtime.block_on(svc->stop());
    std::filesystem::remove_all(dir);
  }

  void open(Device& d, const std::string& name) {
    auto folder = dir / name;
    std::filesystem::create_directories(folder);
    d.key = *device::open_device_key(folder);
    d.display_id = sig->add_device(*d.key);
    auto ring = std::make_shared<signal::SharedKeyRing>(
        proto::KeyRing({svc->root_key().anchor()}).with_sig({svc->sig_key().anchor()}));
    auto mono = device::MonotonicClock::open(d.key, folder / "clock.hwm", std::make_unique<device::SystemTimeSource>());
    signal::SignedClock clock(std::move(*mono), ring);
    auto cfg = signal::client::Config::make(sig->url(), "banco-1", ring, clock);
    cfg.dialer = signal::wss_dialer(*pinned);
    auto [c, rx] = signal::SignalClient::start(*group, std::move(cfg), d.key);
    d.client.emplace(std::move(c));
    d.events.emplace(std::move(rx));
    if (!runtime.block_on(d.client->wait_connected(10s)).ok()) std::abort();
  }

  // The next event of type E.
  template <class E>
  E next(Device& d) {
    for (;;) {
      auto e = runtime.block_on(d.events->receive());
      if (!e) std::abort();
      if (auto* x = std::get_if<E>(&*e)) return std::move(*x);
    }
  }
};

World& world() {
  static World w;
  return w;
}

void BM_SessionBrokered(benchmark::State& state) {
  World& w = world();
  const auto target = *signal::Target::parse(std::to_string(w.host.display_id));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto pending = w.runtime.block_on(w.viewer.client->connect(target, "control"));
    if (!pending) std::abort();
    auto incoming = w.next<ev::Incoming>(w.host);
    g_session.add(std::chrono::steady_clock::now() - t0);
    if (!incoming.guard.may_continue()) std::abort();
    if (!w.runtime.block_on(w.viewer.client->end(pending->sid, "user")).ok()) std::abort();
    w.next<ev::End>(w.host);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["p50_us"] = g_session.pct(0.50);
  state.counters["p99_us"] = g_session.pct(0.99);
}
BENCHMARK(BM_SessionBrokered)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareWebSocketEcho(benchmark::State& state) {
  World& w = world();
  auto dialer = signal::wss_dialer(*w.pinned);
  auto url = signal::parse_url("wss://127.0.0.1:" + std::to_string(w.svc->server().port()) + "/echo");
  auto ws = w.runtime.block_on(dialer->dial(*url));
  if (!ws) std::abort();
  const proto::Bytes message(64, 0x5A);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = w.runtime.block_on((*ws)->write(message));
    auto back = w.runtime.block_on((*ws)->read());
    if (!sent || back.kind != signal::WsMessage::Kind::Binary) std::abort();
    g_echo.add(std::chrono::steady_clock::now() - t0);
  }
  w.runtime.block_on((*ws)->close());
  state.SetItemsProcessed(state.iterations());
  state.counters["p50_us"] = g_echo.pct(0.50);
  state.counters["p99_us"] = g_echo.pct(0.99);
}
BENCHMARK(BM_BareWebSocketEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  const double s50 = g_session.pct(0.50), s99 = g_session.pct(0.99);
  const double e50 = g_echo.pct(0.50), e99 = g_echo.pct(0.99);
  if (e50 > 0 && s50 > 0) {
    std::printf("sesión CONNECT→INCOMING con lease verificado: p50 %.1f µs p99 %.1f µs (%.0f por segundo)\n", s50, s99,
                1e6 / s50);
    std::printf("eco WebSocket sobre TLS: p50 %.1f µs p99 %.1f µs\n", e50, e99);
    std::printf("razón sesión/eco (p50): %.2f\n", s50 / e50);
  }
  benchmark::Shutdown();
  return 0;
}
