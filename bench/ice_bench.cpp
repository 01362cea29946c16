// The ICE path on loopback: time from the start of the connect step to a
// working pair, with host candidates and through a TURN relay over UDP (a
// coturn started on loopback by this program); and 1200-byte datagrams
// through the real ICE path, next to the same datagrams through the same
// queue in memory, in the same run.
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "../libs/varko-transport/tests/ice/coturn.hpp"
#include "../libs/varko-transport/tests/ice/fakes.hpp"
#include "varko/transport/ice_connection.hpp"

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

BENCHMARK(BM_ConnectHostCandidates)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectTurnUdp)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatagramsOverIce)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatagramsInMemory)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
