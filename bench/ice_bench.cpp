// The ICE path on loopback: time from the start of the connect step to a
// working pair, with host candidates and through a TURN relay over UDP (a
// coturn started on loopback by this program); and 1200-byte datagrams
// through the real ICE path, next to the same datagrams through the same
// queue in memory, in the same run.
//
// Then whole sessions (ICE + QUIC) on loopback with host candidates, each
// beside its reference in the same run, with the ratio:
//   StreamOverIceVsScp: 1 GiB (VARKO_BENCH_STREAM_MB) on one stream, beside
//     scp of the same bytes to an sshd this program starts on loopback, at
//     steady state with both set-ups timed apart; CPU of both ends;
//   SessionDatagramsVsIce: 1200-byte session datagrams (QUIC over ICE), beside
//     the same datagrams on the ICE connection's own queue without QUIC, sent
//     the same way in batches, in alternating rounds; the medians, with the
//     slowest and fastest round.
//
// Last, RelayLossRecovery: how long a relayed connection offered two TURN
// servers takes to carry the host's datagrams again through the second once
// the first is stopped, beside the 1.5 s after which a silent path is taken
// for lost.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "../libs/varko-transport/tests/ice/coturn.hpp"
#include "../libs/varko-transport/tests/ice/fakes.hpp"
#include "median.hpp"
#include "sshd.hpp"
#include "varko/device/software_key.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/transport/ice_connection.hpp"
#include "varko/transport/establish.hpp"

namespace {

using namespace varko;
using namespace varko::transport;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using varko::testing::Coturn;
using varko::transport::testing::MemorySignaling;

constexpr std::size_t kDatagram = 1200;
constexpr std::size_t kBurst = 512;

template <class Ex, class T>
T wait_for(const Ex& ex, asio::awaitable<T> aw) {
  std::promise<std::optional<T>> p;
  auto f = p.get_future();
  auto wrapped = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
  asio::co_spawn(ex, wrapped(std::move(aw)), [&p](std::exception_ptr e, std::optional<T> v) {
    if (e) std::rethrow_exception(e);
    p.set_value(std::move(v));
  });
  return std::move(*f.get());
}

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    runner.join();
  }
};

struct Pair {
  asio::strand<asio::io_context::executor_type> vs, hs;
  std::unique_ptr<IceConnection> viewer, host;
};

// Opens and connects both sides; the connect time is what the caller times.
std::unique_ptr<Pair> connect_pair(Loop& loop, const std::vector<IceServer>& servers, bool relay_only,
                                   std::chrono::nanoseconds* connect_time) {
  TransportTuning tuning;
  tuning.local_addresses = {"127.0.0.1"};
  auto p = std::make_unique<Pair>(Pair{asio::make_strand(loop.io), asio::make_strand(loop.io), nullptr, nullptr});
  auto vsig = std::make_shared<MemorySignaling>(p->vs);
  auto hsig = std::make_shared<MemorySignaling>(p->hs);
  MemorySignaling::link(vsig, hsig);
  auto v = wait_for(p->vs, IceConnection::open(p->vs, IceParams{false, relay_only, servers, {}}, vsig, tuning));
  auto h = wait_for(p->hs, IceConnection::open(p->hs, IceParams{true, relay_only, servers, {}}, hsig, tuning));
  if (!v || !h) return nullptr;
  p->viewer = std::move(*v);
  p->host = std::move(*h);
  const auto start = std::chrono::steady_clock::now();
  auto hr = std::async(std::launch::async, [&] { return wait_for(p->hs, p->host->connect(20s)); });
  auto vr = wait_for(p->vs, p->viewer->connect(20s));
  if (!vr || !hr.get()) return nullptr;
  *connect_time = std::chrono::steady_clock::now() - start;
  return p;
}

void connect_bench(benchmark::State& state, bool through_turn) {
  Loop loop;
  std::unique_ptr<Coturn> turn;
  std::vector<IceServer> servers;
  if (through_turn) {
    std::string why;
    turn = Coturn::start({}, &why);
    if (!turn) {
      state.SkipWithError(why.c_str());
      return;
    }
    servers = {IceServer{{turn->udp_url()}, Coturn::kUser, Coturn::kPassword}};
  }
  for (auto _ : state) {
    std::chrono::nanoseconds t{};
    auto p = connect_pair(loop, servers, through_turn, &t);
    if (!p) {
      state.SkipWithError("no se conectó");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t).count());
  }
}

void BM_ConnectHostCandidates(benchmark::State& state) { connect_bench(state, false); }
void BM_ConnectTurnUdp(benchmark::State& state) { connect_bench(state, true); }

// Bursts of datagrams from the viewer, received by the host; datagrams the
// loopback drops are not counted.
void BM_DatagramsOverIce(benchmark::State& state) {
  Loop loop;
  std::chrono::nanoseconds t{};
  auto p = connect_pair(loop, {}, false, &t);
  if (!p) {
    state.SkipWithError("no se conectó");
    return;
  }
  const Bytes d(kDatagram, 0x5a);
  std::size_t received = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBurst; ++i) (void)p->viewer->send(d);
    received += wait_for(p->hs, [](IceConnection& c) -> asio::awaitable<std::size_t> {
      std::size_t n = 0;
      auto clock = rt::system_clock();
      for (std::size_t i = 0; i < kBurst; ++i) {
        if (c.incoming().try_receive()) {
          ++n;
          continue;
        }
        auto got = co_await rt::with_timeout(*clock, 50ms, c.incoming().receive());
        if (!got || !*got) break;
        ++n;
      }
      co_return n;
    }(*p->host));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(received * kDatagram));
  state.counters["perdidos"] = static_cast<double>(state.iterations() * kBurst - received);
}

// The reference: the same datagrams copied through the same queue, no network.
void BM_DatagramsInMemory(benchmark::State& state) {
  Loop loop;
  auto strand = asio::make_strand(loop.io);
  auto [tx, rx] = rt::bounded<Bytes>(4096);
  const Bytes d(kDatagram, 0x5a);
  std::size_t received = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBurst; ++i) tx.try_send(Bytes(d.begin(), d.end()));
    received += wait_for(strand, [](rt::Receiver<Bytes>& queue) -> asio::awaitable<std::size_t> {
      std::size_t n = 0;
      for (std::size_t i = 0; i < kBurst; ++i)
        if (co_await queue.receive()) ++n;
      co_return n;
    }(rx));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(received * kDatagram));
}

// --- whole sessions over ICE ---

double process_cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

LocalIdentityHandle identity() {
  auto key = device::SoftwareKey::generate();
  return *LocalIdentity::create(std::make_shared<device::SoftwareKey>(std::move(key).value()));
}

// A viewer and a host session set up through ICE with host candidates.
struct IceSessions {
  rt::Runtime rt{4, 1};
  SessionHandle viewer, host;
  ~IceSessions() {
    if (viewer) rt.block_on(Session::close(viewer));
    if (host) rt.block_on(Session::close(host));
  }
};

std::unique_ptr<IceSessions> ice_sessions() {
  auto s = std::make_unique<IceSessions>();
  auto v = identity(), h = identity();
  TransportTuning tuning;
  tuning.local_addresses = {"127.0.0.1"};
  auto vsig = std::make_shared<MemorySignaling>(s->rt.executor());
  auto hsig = std::make_shared<MemorySignaling>(s->rt.executor());
  MemorySignaling::link(vsig, hsig);
  EstablishParams vp, hp;
  vp.session = SessionParams{"bench", h->fingerprint(), false, false};
  hp.session = SessionParams{"bench", v->fingerprint(), true, false};
  auto ex = s->rt.executor();
  auto r = s->rt.block_on(rt::both(establish(ex, vp, v, vsig, tuning), establish(ex, hp, h, hsig, tuning)));
  if (!r.first || !r.second) return nullptr;
  s->viewer = *r.first;
  s->host = *r.second;
  return s;
}

// `total` bytes in 64 KiB writes on one stream from the viewer to the host.
bool stream_transfer(IceSessions& s, std::size_t total) {
  constexpr std::size_t kChunk = 64u << 10;
  auto run = [&]() -> rt::Task<bool> {
    auto opening = s.viewer->open(StreamChannel::File);
    auto opened = co_await std::move(opening);
    if (!opened) co_return false;
    auto writer = [](SendHalf send, std::size_t n) -> rt::Task<bool> {
      Bytes chunk(kChunk, 0x5a);
      for (std::size_t done = 0; done < n; done += kChunk) {
        auto w = send.write(chunk);
        if (!(co_await std::move(w))) co_return false;
      }
      auto f = send.finish();
      co_return (co_await std::move(f)).ok();
    };
    auto reader = [](SessionHandle host) -> rt::Task<std::size_t> {
      auto accepting = host->accept();
      auto accepted = co_await std::move(accepting);
      if (!accepted) co_return 0;
      Bytes buf(kChunk);
      std::size_t got = 0;
      for (;;) {
        auto reading = accepted->second.recv.read(buf);
        auto n = co_await std::move(reading);
        if (!n || *n == 0) co_return got;
        got += *n;
      }
    };
    auto both = rt::both(writer(std::move(opened->send), total), reader(s.host));
    auto [written, read] = co_await std::move(both);
    co_return written && read == total;
  };
  return s.rt.block_on(run());
}

std::uint64_t stream_bytes() {
  const char* mb = std::getenv("VARKO_BENCH_STREAM_MB");
  return (mb ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
}

// In alternating rounds: a session set up (timed apart) and the bytes on one
// stream; then scp of one byte (its start-up: process, connection, keys) and
// of the same bytes, whose difference is scp's steady state. CPU is both
// ends': this process for the session, scp's client and its sshd (the
// connection processes it reaped) for scp.
void BM_StreamOverIceVsScp(benchmark::State& state) {
  constexpr int kRounds = 3;
  const std::uint64_t total = stream_bytes();
  const auto root = std::filesystem::temp_directory_path() / ("varko-ice-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  {
    std::ofstream f(root / "datos.bin", std::ios::binary);
    const std::string block(1 << 20, 'Z');
    for (std::size_t i = 0; i < total; i += block.size()) f.write(block.data(), std::streamsize(block.size()));
    std::ofstream(root / "uno.bin", std::ios::binary) << 'Z';
  }
  bench::Sshd sshd(root / "ssh");
  if (!sshd.listening()) {
    state.SkipWithError("el sshd propio no arrancó");
    std::filesystem::remove_all(root);
    return;
  }
  const double mb = double(total) / 1e6;
  std::vector<double> setup_ms, rate, cpu_per_gb, scp_setup_ms, scp_rate, scp_cpu_per_gb;
  auto both_cpu = [&] { return process_cpu_seconds(RUSAGE_CHILDREN) + sshd.server_cpu_seconds(); };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      auto s = ice_sessions();
      if (!s) {
        state.SkipWithError("no se estableció la sesión");
        return;
      }
      setup_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      t0 = std::chrono::steady_clock::now();
      const double c0 = process_cpu_seconds();
      if (!stream_transfer(*s, total)) {
        state.SkipWithError("la transferencia falló");
        return;
      }
      rate.push_back(mb / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      cpu_per_gb.push_back((process_cpu_seconds() - c0) / (mb / 1000));
      s.reset();

      double one_s = 0, all_s = 0;
      const double k0 = both_cpu();
      bool ok = sshd.copy(root / "uno.bin", root / "copia-uno.bin", one_s);
      const double k1 = both_cpu();
      ok = ok && sshd.copy(root / "datos.bin", root / "copia.bin", all_s);
      const double k2 = both_cpu();
      std::filesystem::remove(root / "copia.bin");
      if (!ok || all_s <= one_s) {
        state.SkipWithError("scp al sshd propio falló");
        return;
      }
      scp_setup_ms.push_back(one_s * 1000);
      scp_rate.push_back(mb / (all_s - one_s));
      scp_cpu_per_gb.push_back(std::max(0.0, (k2 - k1) - (k1 - k0)) / (mb / 1000));
    }
  }
  std::filesystem::remove_all(root);
  using bench::Better;
  state.counters["stream_MB/s"] = bench::median(rate);
  state.counters["scp_MB/s"] = bench::median(scp_rate);
  state.counters["stream_div_scp_rate"] =
      bench::print_comparison("flujo sobre ICE, régimen estable", rate, "scp", scp_rate, "MB/s", Better::Higher);
  bench::print_comparison("puesta en marcha (sesión ICE+QUIC / scp de 1 byte)", setup_ms, "scp", scp_setup_ms, "ms",
                          Better::Lower);
  state.counters["stream_div_scp_cpu"] = bench::print_comparison("CPU por GB, ambos extremos", cpu_per_gb, "scp + sshd",
                                                                 scp_cpu_per_gb, "s/GB", Better::Lower);
}

// Datagrams sent from the main thread, at most `window` outstanding, up to
// kBatch at a time (`send_some(n)` returns how many it sent); a receiver task
// counts them. Datagrams given up after 20 ms without progress count as
// lost. Returns delivered bytes per second.
constexpr std::size_t kBatch = 64;  // as the session's outgoing pump hands them to the path
template <class Send>
double datagram_rate(Send&& send_some, const std::atomic<std::size_t>& got, std::size_t count, std::size_t size,
                     std::size_t* lost_out) {
  constexpr std::size_t kWindow = 512;
  const std::size_t start = got.load();
  std::size_t sent = 0, lost = 0;
  auto last_progress = std::chrono::steady_clock::now();
  std::size_t last_got = start;
  const auto t0 = std::chrono::steady_clock::now();
  auto settle = [&] {
    const std::size_t now_got = got.load();
    if (now_got != last_got) {
      last_got = now_got;
      last_progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_progress > 20ms) {
      lost = sent - (now_got - start);
      last_progress = std::chrono::steady_clock::now();
    }
  };
  while (sent < count) {
    const std::size_t outstanding = sent - (got.load() - start) - lost;
    if (outstanding < kWindow) {
      const std::size_t n = send_some(std::min({kBatch, kWindow - outstanding, count - sent}));
      sent += n;
      if (n > 0) continue;
    }
    std::this_thread::sleep_for(20us);
    settle();
  }
  while (got.load() - start + lost < sent) {
    std::this_thread::sleep_for(20us);
    settle();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *lost_out = lost;
  return double((got.load() - start) * size) / wall;
}

// Both set up once, then measured in turns (session, queue, session, ...),
// so that a busy moment of the machine falls on both alike; the medians are
// compared. Both go the same way, host to viewer; the session's datagrams go
// one call each (its interface), the bare ICE connection's in batches of
// kBatch, as the session's pump hands them to that same connection.
void BM_SessionDatagramsVsIce(benchmark::State& state) {
  constexpr std::size_t kCount = 50000;
  constexpr int kRounds = 5;
  const Bytes d(kDatagram, 0x5a);
  std::vector<double> session_rates, ice_rates;
  std::size_t session_lost = 0, ice_lost = 0;
  for (auto _ : state) {
    auto s = ice_sessions();
    Loop loop;
    std::chrono::nanoseconds t{};
    auto p = connect_pair(loop, {}, false, &t);
    if (!s || !p) {
      state.SkipWithError("no se estableció la sesión");
      return;
    }
    std::atomic<std::size_t> session_got{0}, ice_got{0};
    rt::TaskGroup session_receivers(s->rt.executor());
    session_receivers.spawn([](SessionHandle viewer, std::atomic<std::size_t>& n) -> rt::Task<void> {
      for (;;) {
        auto r = co_await viewer->recv_datagram();
        if (!r) co_return;
        ++n;
      }
    }(s->viewer, session_got));
    rt::TaskGroup ice_receivers(rt::Executor(p->vs));
    ice_receivers.spawn([](IceConnection& c, std::atomic<std::size_t>& n) -> rt::Task<void> {
      while (co_await c.incoming().receive()) ++n;
    }(*p->viewer, ice_got));
    for (int round = 0; round < kRounds; ++round) {
      std::size_t lost = 0;
      session_rates.push_back(datagram_rate(
          [&](std::size_t n) {
            std::size_t k = 0;
            while (k < n && s->host->send_datagram(DatagramChannel::Video, d).ok()) ++k;
            return k;
          },
          session_got, kCount, kDatagram, &lost));
      session_lost += lost;
      const std::vector<ByteView> views(kBatch, ByteView(d));
      ice_rates.push_back(datagram_rate(
          [&](std::size_t n) { return p->host->send_batch(std::span<const ByteView>(views.data(), n)); }, ice_got,
          kCount, kDatagram, &lost));
      ice_lost += lost;
    }
    session_receivers.cancel();
    s->rt.block_on(session_receivers.join());
    ice_receivers.cancel();
    (void)wait_for(p->vs, [](rt::TaskGroup& g) -> asio::awaitable<bool> {
      co_await g.join();
      co_return true;
    }(ice_receivers));
  }
  state.counters["session_MB/s"] = bench::median(session_rates) / 1e6;
  state.counters["ice_MB/s"] = bench::median(ice_rates) / 1e6;
  for (auto* v : {&session_rates, &ice_rates})
    for (double& r : *v) r /= 1e6;
  state.counters["session_div_ice"] = bench::print_comparison("datagramas de 1200 B, anfitrión → visor", session_rates,
                                                              "cola ICE desnuda por lotes", ice_rates, "MB/s",
                                                              bench::Better::Higher);
  state.counters["session_lost"] = double(session_lost);
  state.counters["ice_lost"] = double(ice_lost);
}

// A relayed connection offered two TURN servers loses the relay it runs
// through (that coturn is stopped) while the host sends a 1200-byte datagram
// every 5 ms, as video does. The figure is the time from the stop to the
// first datagram that arrives from then on (it can only come through the
// other relay), beside the disconnected time-out after which a side takes a
// silent path for lost (1.5 s); the goal is 3 s.
void BM_RelayLossRecovery(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const double reference_s = std::chrono::duration<double>(TransportTuning{}.ice_disconnected_timeout).count();
  std::vector<double> recoveries;
  for (auto _ : state) {
    std::string why;
    auto a = Coturn::start({}, &why);
    auto b = a ? Coturn::start({.ip = "127.0.0.2"}, &why) : nullptr;
    if (!b) {
      state.SkipWithError(why.c_str());
      return;
    }
    Loop loop;
    std::chrono::nanoseconds t{};
    const std::vector<IceServer> servers = {
        IceServer{{a->udp_url(), b->udp_url()}, Coturn::kUser, Coturn::kPassword}};
    auto p = connect_pair(loop, servers, true, &t);
    if (!p) {
      state.SkipWithError("no se conectó");
      return;
    }
    p->viewer->start_monitor();
    p->host->start_monitor();
    const auto pair = p->host->selected_pair();
    if (!pair) {
      state.SkipWithError("sin par elegido");
      return;
    }
    auto& dying = a->relays(pair->local_addr) ? a : b;

    // The host's "video": its send time in the first bytes of each datagram.
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      Bytes d(kDatagram, 0x5a);
      while (sending) {
        const std::int64_t now = Clock::now().time_since_epoch().count();
        std::memcpy(d.data(), &now, sizeof now);
        (void)p->host->send(d);
        std::this_thread::sleep_for(5ms);
      }
    });
    // The viewer takes everything and notes when the first datagram sent
    // after `from` arrives.
    std::atomic<std::int64_t> from{std::numeric_limits<std::int64_t>::max()};
    auto arrival = std::async(std::launch::async, [&] {
      return wait_for(p->vs, [](IceConnection& c, std::atomic<std::int64_t>& after) -> asio::awaitable<Clock::time_point> {
        auto clock = rt::system_clock();
        const auto give_up = Clock::now() + 60s;
        while (Clock::now() < give_up) {
          auto got = co_await rt::with_timeout(*clock, 100ms, c.incoming().receive());
          if (!got || !*got || (*got)->size() < sizeof(std::int64_t)) continue;
          std::int64_t sent = 0;
          std::memcpy(&sent, (*got)->data(), sizeof sent);
          if (sent >= after.load()) co_return Clock::now();
        }
        co_return Clock::time_point::max();
      }(*p->viewer, from));
    });
    std::this_thread::sleep_for(200ms);  // video flows
    const auto cut = Clock::now();
    dying->stop();
    from = Clock::now().time_since_epoch().count();
    const auto back = arrival.get();
    sending = false;
    sender.join();
    if (back == Clock::time_point::max()) {
      state.SkipWithError("no volvió en 60 s");
      return;
    }
    const double s = std::chrono::duration<double>(back - cut).count();
    recoveries.push_back(s);
    state.SetIterationTime(s);
  }
  const double recovery = bench::median(recoveries);
  state.counters["recuperacion_s"] = recovery;
  state.counters["recuperacion_max_s"] = *std::max_element(recoveries.begin(), recoveries.end());
  state.counters["desconexion_s"] = reference_s;
  state.counters["recuperacion_vs_desconexion"] = recovery / reference_s;
}

BENCHMARK(BM_ConnectHostCandidates)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectTurnUdp)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatagramsOverIce)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatagramsInMemory)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamOverIceVsScp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionDatagramsVsIce)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayLossRecovery)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
