// Throughput of a peer session over the in-memory link, next to a plain
// in-memory copy of the same bytes in the same run: 256 MiB stream transfers
// in 64 KiB writes (the median of five connections), and 1400-byte
// datagrams. Also the set-up time from the device keys to the first stream
// byte. CPU is the whole process's (the runtime threads do the work), as
// seconds and as a share of wall time.
// The stream is also set beside GnuTLS's AES-128-GCM seal + open of 1400-byte
// packets on one core, measured in the same run: the crypto limit of a
// QUIC stream on one core. Over a link with a round trip of 10 or 40 ms and a
// rate limit, the stream is set beside that rate: what the link allows once
// a bandwidth-delay product is in flight.
// Control-message latency: the round trip of a small message on the control
// stream on an idle session, and again while the host keeps its datagram send
// buffer full of video, with p50/p99 of both, each direction's p99 and the
// difference; each end on a strand of its own as over ICE, with the
// runtime's four threads and with one.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "median.hpp"
#include "varko/device/software_key.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/transport/memory_link.hpp"
#include "varko/transport/session.hpp"

namespace {

using namespace varko;
using namespace varko::transport;
using namespace std::chrono_literals;

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kChunk = 64u << 10;
constexpr std::size_t kDatagram = 1400;
constexpr std::size_t kDatagramTotal = 64u << 20;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

LocalIdentityHandle identity() {
  auto key = device::SoftwareKey::generate();
  return *LocalIdentity::create(std::make_shared<device::SoftwareKey>(std::move(key).value()));
}

struct Pair {
  SessionHandle viewer;
  SessionHandle host;
};

// As a session is set up over ICE: each end's connection, its socket and
// their tasks run on a strand of their own.
Pair connect(rt::Runtime& rt, const LocalIdentityHandle& v, const LocalIdentityHandle& h,
             LinkConditions link = {}) {
  auto [a, b] = MemoryLink::pair(link);
  auto viewer = rt::make_strand_of(rt.executor());
  auto host = rt::make_strand_of(rt.executor());
  auto [vs, hs] = rt.block_on(
      rt::both(Session::connect(viewer, a, v, SessionParams{"bench", h->fingerprint(), false, false}, {}),
               Session::connect(host, b, h, SessionParams{"bench", v->fingerprint(), true, false}, {})));
  return Pair{*vs, *hs};
}

void report(benchmark::State& state, std::size_t bytes, double wall, double cpu) {
  state.counters["MB/s"] = double(bytes) / 1e6 / wall;
  state.counters["cpu_s"] = cpu;
  state.counters["cpu_share"] = cpu / wall;
}

void BM_CopyReference(benchmark::State& state) {
  const std::size_t piece = std::size_t(state.range(0));
  const std::size_t total = state.range(0) == kChunk ? kTotal : kDatagramTotal;
  Bytes src(piece, 0x5a), dst(piece);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_seconds();
    for (std::size_t done = 0; done < total; done += piece) {
      std::memcpy(dst.data(), src.data(), piece);
      benchmark::ClobberMemory();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, total, wall, process_cpu_seconds() - c0);
  }
}
BENCHMARK(BM_CopyReference)->Arg(kChunk)->Arg(kDatagram)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// MB/s of AES-128-GCM seal then open of 1400-byte packets on this thread, by
// the wall clock (as the stream is timed) and by the thread's CPU time (the
// limit of one whole core, which a busy machine does not give).
struct SealOpen {
  double wall_mbps = 0;
  double core_mbps = 0;
};
SealOpen seal_open_mbps() {
  constexpr std::size_t kPacket = 1400;
  constexpr std::size_t kBytes = 128u << 20;
  std::array<std::uint8_t, 16> key_bytes{};
  key_bytes.fill(7);
  gnutls_datum_t key{key_bytes.data(), static_cast<unsigned>(key_bytes.size())};
  gnutls_aead_cipher_hd_t h = nullptr;
  if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &key) < 0) return {};
  Bytes plain(kPacket, 0x5a), sealed(kPacket + 16), opened(kPacket);
  std::array<std::uint8_t, 12> nonce{};
  bool ok = true;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = thread_cpu_seconds();
  for (std::uint64_t i = 0; i < kBytes / kPacket; ++i) {
    std::memcpy(nonce.data(), &i, sizeof(i));
    std::size_t sealed_len = sealed.size();
    std::size_t opened_len = opened.size();
    ok = ok && gnutls_aead_cipher_encrypt(h, nonce.data(), nonce.size(), nullptr, 0, 16, plain.data(), plain.size(),
                                          sealed.data(), &sealed_len) == 0;
    ok = ok && gnutls_aead_cipher_decrypt(h, nonce.data(), nonce.size(), nullptr, 0, 16, sealed.data(), sealed_len,
                                          opened.data(), &opened_len) == 0;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu_seconds() - c0;
  gnutls_aead_cipher_deinit(h);
  if (!ok) return {};
  const double mb = double(kBytes / kPacket * kPacket) / 1e6;
  return SealOpen{mb / wall, mb / cpu};
}

// One stream of `total` bytes in 64 KiB writes from the viewer to the host;
// true when every byte arrived.
bool stream_once(rt::Runtime& rt, const Pair& p, std::size_t total) {
  auto run = [&]() -> rt::Task<bool> {
    auto opened = co_await p.viewer->open(StreamChannel::File);
    if (!opened) co_return false;
    auto writer = [](SendHalf send, std::size_t bytes) -> rt::Task<bool> {
      Bytes chunk(kChunk, 0x5a);
      for (std::size_t done = 0; done < bytes; done += kChunk) {
        if (!(co_await send.write(chunk))) co_return false;
      }
      co_return (co_await send.finish()).ok();
    };
    auto reader = [](SessionHandle host) -> rt::Task<std::size_t> {
      auto accepted = co_await host->accept();
      if (!accepted) co_return 0;
      Bytes buf(kChunk);
      std::size_t got = 0;
      for (;;) {
        auto n = co_await accepted->second.recv.read(buf);
        if (!n || *n == 0) co_return got;
        got += *n;
      }
    };
    auto [written, read] = co_await rt::both(writer(opened->send, total), reader(p.host));
    co_return written && read == total;
  };
  return rt.block_on(run());
}

// Each transfer runs on a connection of its own, and the figures are the
// median of kConnections with the slowest and fastest beside it: how far a
// connection's congestion window grows on this link depends on the smallest
// round trip it happened to measure (ngtcp2 0.12's CUBIC stops growing the
// window at about 2.89 times the delivery rate times that round trip), and
// one connection alone varied by a factor of two from run to run.
void BM_StreamTransfer(benchmark::State& state) {
  constexpr int kConnections = 5;
  rt::Runtime rt(4, 1);
  auto v = identity(), h = identity();
  std::vector<SealOpen> limits;
  for (auto _ : state) {
    struct Run {
      double mbps, wall, cpu;
    };
    std::vector<Run> runs;
    for (int i = 0; i < kConnections; ++i) {
      Pair p = connect(rt, v, h);
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = process_cpu_seconds();
      const bool ok = stream_once(rt, p, kTotal);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = process_cpu_seconds() - c0;
      rt.block_on(Session::close(p.viewer));
      if (!ok) state.SkipWithError("la transferencia falló");
      runs.push_back(Run{double(kTotal) / 1e6 / wall, wall, cpu});
      // The reference, right after each transfer, on this one thread.
      limits.push_back(seal_open_mbps());
    }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.mbps < b.mbps; });
    const Run& mid = runs[runs.size() / 2];
    report(state, kTotal, mid.wall, mid.cpu);
    state.counters["min_MB/s"] = runs.front().mbps;
    state.counters["max_MB/s"] = runs.back().mbps;
  }
  std::vector<double> wall_limits, core_limits;
  for (const auto& l : limits) {
    wall_limits.push_back(l.wall_mbps);
    core_limits.push_back(l.core_mbps);
  }
  const double limit = bench::median(wall_limits);
  state.counters["seal_open_MB/s"] = limit;
  state.counters["seal_open_core_MB/s"] = bench::median(core_limits);
  if (limit > 0) state.counters["stream_vs_seal_open"] = state.counters["MB/s"] / limit;
}
BENCHMARK(BM_StreamTransfer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A stream over a link of 100 MB/s with a round trip of state.range(0) ms
// (half each way) and a queue of one bandwidth-delay product beyond what is
// in flight. The link's rate is the limit: a sender that keeps a
// bandwidth-delay product in flight reaches it.
void BM_StreamOverDelay(benchmark::State& state) {
  constexpr std::uint64_t kRate = 100'000'000;
  constexpr std::size_t kDelayedTotal = 128u << 20;
  const auto rtt = std::chrono::milliseconds(state.range(0));
  const std::uint64_t bdp = kRate * std::uint64_t(rtt.count()) / 1000;
  LinkConditions link;
  link.delay = std::chrono::duration_cast<std::chrono::microseconds>(rtt) / 2;
  link.rate = kRate;
  link.capacity = std::size_t(2 * bdp / 1200 + 256);
  rt::Runtime rt(4, 1);
  auto v = identity(), h = identity();
  Pair p = connect(rt, v, h, link);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_seconds();
    const bool ok = stream_once(rt, p, kDelayedTotal);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) state.SkipWithError("la transferencia falló");
    report(state, kDelayedTotal, wall, process_cpu_seconds() - c0);
  }
  state.counters["rtt_ms"] = double(rtt.count());
  state.counters["bdp_MB"] = double(bdp) / 1e6;
  state.counters["link_MB/s"] = double(kRate) / 1e6;
  state.counters["stream_vs_link"] = state.counters["MB/s"] / (double(kRate) / 1e6);
}
BENCHMARK(BM_StreamOverDelay)->Arg(10)->Arg(40)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Datagrams(benchmark::State& state) {
  rt::Runtime rt(4, 1);
  auto v = identity(), h = identity();
  Pair p = connect(rt, v, h);
  // Path MTU discovery raises the limit above 1400 within a few round trips.
  for (int i = 0; i < 200 && p.host->max_datagram_payload().value_or(0) < kDatagram; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const std::size_t size = std::min(kDatagram, p.host->max_datagram_payload().value_or(0));
  state.counters["payload"] = double(size);
  std::atomic<std::size_t> received{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_seconds();
    auto receive = [](SessionHandle viewer, std::atomic<std::size_t>& count) -> rt::Task<void> {
      for (;;) {
        auto d = co_await viewer->recv_datagram();
        if (!d) co_return;
        count += d->payload().size();
      }
    };
    auto send = [](SessionHandle host, std::size_t n, std::atomic<std::size_t>& count) -> rt::Task<void> {
      Bytes payload(n, 0x5a);
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
      for (std::size_t done = 0; done < kDatagramTotal;) {
        if (host->send_datagram(DatagramChannel::Video, payload)) {
          done += n;
        } else {
          // The connection's send buffer is full: let it drain.
          pause.expires_after(50us);
          co_await pause.async_wait(boost::asio::use_awaitable);
        }
      }
      // Let the last datagrams arrive.
      auto before = count.load();
      for (;;) {
        co_await rt::system_clock()->sleep_for(20ms);
        if (count.load() == before) co_return;
        before = count.load();
      }
    };
    rt::TaskGroup receivers(rt.executor());
    receivers.spawn(receive(p.viewer, received));
    rt.block_on(send(p.host, size, received));
    receivers.cancel();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, received.load(), wall, process_cpu_seconds() - c0);
    state.counters["delivered"] = double(received.load()) / double(kDatagramTotal);
  }
}
BENCHMARK(BM_Datagrams)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Handshake(benchmark::State& state) {
  rt::Runtime rt(4, 1);
  auto v = identity(), h = identity();
  for (auto _ : state) {
    // From the keys to the first byte of a stream on the host.
    const auto t0 = std::chrono::steady_clock::now();
    Pair p = connect(rt, v, h);
    auto first_byte = [&]() -> rt::Task<bool> {
      auto opener = [](SessionHandle viewer) -> rt::Task<bool> {
        auto s = co_await viewer->open(StreamChannel::File);
        if (!s) co_return false;
        const Bytes one(1, 1);
        co_return (co_await s->send.write(one)).ok();
      };
      auto [opened, accepted] = co_await rt::both(opener(p.viewer), p.host->accept());
      co_return opened && accepted.ok();
    };
    if (!rt.block_on(first_byte())) state.SkipWithError("sin primer byte");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    rt.block_on(Session::close(p.viewer));
  }
}
BENCHMARK(BM_Handshake)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One control message's times in milliseconds: viewer to host, host back to
// the viewer, and the whole round trip (both ends share this process's clock).
struct ControlTimes {
  std::vector<double> there, back, round;
};

// Round trips of a 16-byte message on the control stream, one every
// millisecond: the viewer sends its time, the host adds the time it read the
// message and sends it back.
ControlTimes control_round_trips(rt::Runtime& rt, ChannelStream& viewer, int count) {
  auto run = [&]() -> rt::Task<ControlTimes> {
    ControlTimes out;
    std::array<std::uint8_t, 16> msg{}, back{};
    for (int i = 0; i < count; ++i) {
      const std::int64_t t0 = now_ns();
      std::memcpy(msg.data(), &t0, 8);
      if (!(co_await viewer.send.write(msg))) co_return out;
      if (!(co_await viewer.recv.read_exact(back))) co_return out;
      const std::int64_t t2 = now_ns();
      std::int64_t t1 = 0;
      std::memcpy(&t1, back.data() + 8, 8);
      if (std::memcmp(back.data(), msg.data(), 8) != 0) co_return out;
      out.there.push_back(double(t1 - t0) / 1e6);
      out.back.push_back(double(t2 - t1) / 1e6);
      out.round.push_back(double(t2 - t0) / 1e6);
      co_await rt::system_clock()->sleep_for(1ms);
    }
    co_return out;
  };
  return rt.block_on(run());
}

void BM_ControlLatencyUnderVideo(benchmark::State& state) {
  constexpr int kSamples = 500;
  rt::Runtime rt(static_cast<std::size_t>(state.range(0)), 1);
  auto v = identity(), h = identity();
  Pair p = connect(rt, v, h);
  for (int i = 0; i < 200 && p.host->max_datagram_payload().value_or(0) < kDatagram; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const std::size_t size = std::min(kDatagram, p.host->max_datagram_payload().value_or(0));
  auto viewer = p.viewer->take_control();
  auto host = p.host->take_control();
  if (!viewer || !host) {
    state.SkipWithError("sin stream de control");
    return;
  }
  rt::TaskGroup tasks(rt.executor());
  // The host echoes every control message.
  tasks.spawn([](ChannelStream s) -> rt::Task<void> {
    std::array<std::uint8_t, 16> msg{};
    while (co_await s.recv.read_exact(msg)) {
      const std::int64_t t1 = now_ns();
      std::memcpy(msg.data() + 8, &t1, 8);
      if (!(co_await s.send.write(msg))) co_return;
    }
  }(std::move(*host)));
  ControlTimes idle, loaded;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> video_bytes{0}, refused{0};
  double load_seconds = 0, load_cpu = 0, rtt_ms = 0;
  std::uint64_t in_flight = 0;
  for (auto _ : state) {
    idle = control_round_trips(rt, *viewer, kSamples);
    // Video from the host, kept at the datagram send buffer's limit, and
    // drained by the viewer.
    rt::TaskGroup video(rt.executor());
    video.spawn([](SessionHandle s, std::atomic<std::size_t>& bytes) -> rt::Task<void> {
      for (;;) {
        auto d = co_await s->recv_datagram();
        if (!d) co_return;
        bytes += d->payload().size();
      }
    }(p.viewer, video_bytes));
    video.spawn([](SessionHandle s, std::size_t n, std::atomic<bool>& done,
                   std::atomic<std::size_t>& full) -> rt::Task<void> {
      Bytes payload(n, 0x5a);
      while (!done) {
        if (!s->send_datagram(DatagramChannel::Video, payload)) {
          ++full;
          co_await rt::system_clock()->sleep_for(1ms);
        }
      }
    }(p.host, size, stop, refused));
    std::this_thread::sleep_for(100ms);  // let the queue fill
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_seconds();
    loaded = control_round_trips(rt, *viewer, kSamples);
    load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    load_cpu = process_cpu_seconds() - c0;
    const auto st = p.host->stats();
    rtt_ms = double(st.rtt.count()) / 1e6;
    in_flight = st.bytes_in_flight;
    stop = true;
    video.cancel();
  }
  tasks.cancel();
  if (idle.round.size() != kSamples || loaded.round.size() != kSamples) {
    state.SkipWithError("mensaje de control perdido");
  }
  state.counters["idle_p50_ms"] = percentile(idle.round, 0.5);
  state.counters["idle_p99_ms"] = percentile(idle.round, 0.99);
  state.counters["video_p50_ms"] = percentile(loaded.round, 0.5);
  state.counters["video_p99_ms"] = percentile(loaded.round, 0.99);
  state.counters["video_there_p99_ms"] = percentile(loaded.there, 0.99);
  state.counters["video_back_p99_ms"] = percentile(loaded.back, 0.99);
  state.counters["idle_there_p99_ms"] = percentile(idle.there, 0.99);
  state.counters["idle_back_p99_ms"] = percentile(idle.back, 0.99);
  state.counters["p99_diff_ms"] = percentile(loaded.round, 0.99) - percentile(idle.round, 0.99);
  state.counters["video_MB/s"] = double(video_bytes.load()) / 1e6 / std::max(load_seconds, 1e-9);
  state.counters["send_full"] = double(refused.load());
  // Cores the process kept busy under video, and the QUIC figures at its end:
  // the video is bounded by the sender's congestion window, not by a queue on
  // the link.
  state.counters["video_cores"] = load_cpu / std::max(load_seconds, 1e-9);
  state.counters["video_quic_rtt_ms"] = rtt_ms;
  state.counters["video_in_flight_kB"] = double(in_flight) / 1e3;
}
// With the runtime's four threads, and with one: the same work with no
// hand-offs between threads and no contention for a connection's lock.
BENCHMARK(BM_ControlLatencyUnderVideo)->ArgName("threads")->Arg(4)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
