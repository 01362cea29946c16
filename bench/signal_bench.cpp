// Sessions brokered through the signalling service on loopback: CONNECT from
// one device until both devices hold a verified lease (the viewer from
// CONNECT_PENDING, the host from INCOMING), and the session's end. Beside it,
// in alternating turns, a bare exchange of the same hops over the same kind
// of pinned TLS WebSocket to the same server: the viewer sends a message, the
// server answers it and hands a copy to the host's connection, and the time
// runs until both have theirs (no signing, sealing or checking). The program
// prints both medians with their spread and the ratio brokered ÷ bare
// (lower is better).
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

#include "median.hpp"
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
Figures g_session, g_bare;
constexpr std::size_t kMessage = 512;  // about an INCOMING's size

// The bare exchange's two ends on the server: what the viewer's connection
// reads is answered to it and handed to the host's.
rt::Task<void> relay_viewer(service::TlsStream stream, service::Request req, rt::Sender<proto::Bytes> to_host) {
  boost::beast::websocket::stream<service::TlsStream> ws(std::move(stream));
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(ws).set_option(asio::ip::tcp::no_delay(true), ec);
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  for (;;) {
    boost::beast::flat_buffer buf;
    co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto* data = static_cast<const std::uint8_t*>(buf.data().data());
    to_host.try_send(proto::Bytes(data, data + buf.size()));
    ws.binary(true);
    co_await ws.async_write(buf.data(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

rt::Task<void> relay_host(service::TlsStream stream, service::Request req,
                          std::shared_ptr<rt::Receiver<proto::Bytes>> from_viewer) {
  boost::beast::websocket::stream<service::TlsStream> ws(std::move(stream));
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(ws).set_option(asio::ip::tcp::no_delay(true), ec);
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  for (;;) {
    auto m = co_await from_viewer->receive();
    if (!m) co_return;
    if (m->empty()) {  // the end of the run: this side never reads, so it closes
      co_await ws.async_close(boost::beast::websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    ws.binary(true);
    co_await ws.async_write(asio::buffer(*m), asio::redirect_error(asio::use_awaitable, ec));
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
    auto [tx, rx] = rt::bounded<proto::Bytes>(16);
    svc->server().upgrade("/relevo-visor", [tx = std::move(tx)](service::TlsStream st, service::Request rq) {
      return relay_viewer(std::move(st), std::move(rq), tx);
    });
    svc->server().upgrade("/relevo-anfitrion", [rx = std::make_shared<rt::Receiver<proto::Bytes>>(std::move(rx))](service::TlsStream st,
                                                                                               service::Request rq) {
      return relay_host(std::move(st), std::move(rq), rx);
    });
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

void BM_SessionBrokeredBesideBareExchange(benchmark::State& state) {
  World& w = world();
  const auto target = *signal::Target::parse(std::to_string(w.host.display_id));
  auto dialer = signal::wss_dialer(*w.pinned);
  const std::string base = "wss://127.0.0.1:" + std::to_string(w.svc->server().port());
  auto host_ws = w.runtime.block_on(dialer->dial(*signal::parse_url(base + "/relevo-anfitrion")));
  auto viewer_ws = w.runtime.block_on(dialer->dial(*signal::parse_url(base + "/relevo-visor")));
  if (!host_ws || !viewer_ws) std::abort();
  const proto::Bytes message(kMessage, 0x5A);
  auto exchange = [&]() -> rt::Task<bool> {
    auto sent = co_await (*viewer_ws)->write(message);
    if (!sent) co_return false;
    auto both = rt::both((*viewer_ws)->read(), (*host_ws)->read());
    auto [answer, copy] = co_await std::move(both);
    co_return answer.kind == signal::WsMessage::Kind::Binary && copy.kind == signal::WsMessage::Kind::Binary;
  };
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto pending = w.runtime.block_on(w.viewer.client->connect(target, "control"));
    if (!pending) std::abort();
    auto incoming = w.next<ev::Incoming>(w.host);
    g_session.add(std::chrono::steady_clock::now() - t0);
    if (!incoming.guard.may_continue()) std::abort();
    if (!w.runtime.block_on(w.viewer.client->end(pending->sid, "user")).ok()) std::abort();
    w.next<ev::End>(w.host);
    t0 = std::chrono::steady_clock::now();
    if (!w.runtime.block_on(exchange())) std::abort();
    g_bare.add(std::chrono::steady_clock::now() - t0);
  }
  (void)w.runtime.block_on((*viewer_ws)->write(proto::Bytes{}));
  (void)w.runtime.block_on((*viewer_ws)->read());
  (void)w.runtime.block_on((*host_ws)->read());  // the server's close
  w.runtime.block_on((*viewer_ws)->close());
  state.SetItemsProcessed(state.iterations());
  state.counters["session_p50_us"] = g_session.pct(0.50);
  state.counters["session_p99_us"] = g_session.pct(0.99);
  state.counters["bare_p50_us"] = g_bare.pct(0.50);
  state.counters["bare_p99_us"] = g_bare.pct(0.99);
}
BENCHMARK(BM_SessionBrokeredBesideBareExchange)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (!g_session.us.empty() && !g_bare.us.empty()) {
    std::printf("sesión CONNECT→INCOMING con lease verificado: p99 %.1f µs; intercambio desnudo: p99 %.1f µs\n",
                g_session.pct(0.99), g_bare.pct(0.99));
    bench::print_comparison("sesión negociada frente al intercambio desnudo de los mismos saltos", g_session.us,
                            "intercambio desnudo", g_bare.us, "µs", bench::Better::Lower);
  }
  benchmark::Shutdown();
  return 0;
}
