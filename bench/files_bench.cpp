// A file sent through a whole session (viewer and host tasks in one process,
// ICE with host candidates on loopback, QUIC with both device keys, the
// host's download store writing to disk), beside the same file copied with
// scp to an sshd this benchmark starts on a free loopback port with throwaway
// keys, and beside the bare QUIC stream: over the same ICE path, and over the
// in-memory link as bench_transport measures it. In three alternating rounds
// in one run; medians with their spread, as varko ÷ reference. The size is
// 1 GiB unless VARKO_BENCH_FILE_MB says otherwise; the file must land
// byte-identical every time.
//
// Steady state on both sides: the session's time runs from the send to the
// host's last byte stored (the session's set-up is outside it); scp's is its
// copy less a copy of one byte (process, connection and keys).
// CPU is both ends': this process (viewer and host) for the session, scp's
// client with the sshd's connection processes for scp. Memory is both ends'
// peaks: this process's peak since the round began for the session; the scp
// client's peak and the sum of the sshd connection processes' for scp.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../libs/varko-core/tests/file_session.hpp"
#include "median.hpp"
#include "processes.hpp"
#include "sshd.hpp"
#include "varko/core/background_store.hpp"
#include "varko/transport/memory_link.hpp"

namespace {

namespace fsys = std::filesystem;
using namespace varko;
using namespace varko::core;
using namespace varko::core::testing;
using TE = transport::TransportError;
using Clock = std::chrono::steady_clock;

std::uint64_t file_bytes() {
  const char* mb = std::getenv("VARKO_BENCH_FILE_MB");
  return (mb ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
}

double cpu_seconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

transport::TransportTuning loopback_tuning() {
  transport::TransportTuning t;
  t.local_addresses = {"127.0.0.1"};
  return t;
}

// Seconds to send `file` through one session into `inbox`; false on failure.
bool session_send(const fsys::path& file, const fsys::path& inbox, double& seconds) {
  rt::Runtime runtime(4, 2);
  auto viewer_id = software_identity();
  auto host_id = software_identity();
  if (!viewer_id || !host_id) return false;
  bool ok = false;
  auto body = [&](ViewerHandle& h, FileControls) -> rt::Task<void> {
    const auto t0 = Clock::now();
    auto starting = h.send_file(file);
    auto t = co_await std::move(starting);
    if (t) {
      for (;;) {
        auto next = t->events.receive();
        auto e = co_await std::move(next);
        if (!e) break;
        if (std::holds_alternative<FileDone>(*e)) ok = true;
        if (!std::holds_alternative<FileProgress>(*e)) break;
      }
    }
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  };
  run_file_session(runtime,
                   FileSessionSetup{file_lease(viewer_id, host_id, "s-bench"), viewer_id, host_id, {}, loopback_tuning(),
                                    std::make_shared<FileHostFactory>(inbox, std::uint64_t{64} << 30),
                                    std::make_shared<FileServices>()},
                   body);
  BackgroundStore::wait_all_stopped();
  return ok;
}

// Seconds for the bare QUIC stream: the same bytes written on one stream and
// read on the other side, nothing else; over the ICE path (`ice`) or the
// in-memory link.
bool quic_stream(std::uint64_t bytes, bool ice, double& seconds) {
  rt::Runtime runtime(4, 1);
  auto viewer_id = software_identity();
  auto host_id = software_identity();
  if (!viewer_id || !host_id) return false;
  auto link = transport::MemoryLink::pair();
  auto& a = link.first;
  auto& b = link.second;
  auto ex = runtime.executor();
  const auto l = file_lease(viewer_id, host_id, "s-bench");
  SignalPair sig(ex);
  auto one = [ex](transport::DatagramPathHandle path, transport::LocalIdentityHandle id,
                  transport::SessionParams p) -> rt::Task<Result<transport::SessionHandle, TE>> {
    auto op = transport::Session::connect(ex, std::move(path), std::move(id), std::move(p), {});
    auto r = co_await std::move(op);
    co_return r;
  };
  auto connecting = [&]() -> rt::Task<std::pair<Result<transport::SessionHandle, TE>, Result<transport::SessionHandle, TE>>> {
    if (ice) {
      // The connectors outlive the tasks they make, which use their captures.
      const auto vc = file_connector(ex, l, false, viewer_id, sig.viewer, {}, loopback_tuning());
      const auto hc = file_connector(ex, l, true, host_id, sig.host, {}, loopback_tuning());
      auto both = rt::both(vc(), hc());
      auto r = co_await std::move(both);
      co_return r;
    }
    auto both = rt::both(one(a, viewer_id, {"s-q", host_id->fingerprint(), false, false}),
                         one(b, host_id, {"s-q", viewer_id->fingerprint(), true, false}));
    auto r = co_await std::move(both);
    co_return r;
  };
  auto connected = runtime.block_on(connecting());
  auto& v = connected.first;
  auto& h = connected.second;
  if (!v || !h) return false;
  auto run = [&]() -> rt::Task<bool> {
    auto opening = (*v)->open(transport::StreamChannel::File);
    auto s = co_await std::move(opening);
    if (!s) co_return false;
    auto writer = [](transport::SendHalf send, std::uint64_t n) -> rt::Task<bool> {
      std::vector<std::uint8_t> chunk(65536, 0x5a);
      for (std::uint64_t done = 0; done < n; done += chunk.size()) {
        auto w = send.write(chunk);
        auto r = co_await std::move(w);
        if (!r) co_return false;
      }
      auto f = send.finish();
      auto r = co_await std::move(f);
      co_return r.ok();
    };
    auto reader = [](transport::SessionHandle host) -> rt::Task<bool> {
      auto accepting = host->accept();
      auto acc = co_await std::move(accepting);
      if (!acc) co_return false;
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto reading = acc->second.recv.read(buf);
        auto n = co_await std::move(reading);
        if (!n) co_return false;
        if (*n == 0) co_return true;
      }
    };
    auto both = rt::both(writer(std::move(s->send), bytes), reader(*h));
    auto r = co_await std::move(both);
    co_return r.first && r.second;
  };
  const auto t0 = Clock::now();
  const bool ok = runtime.block_on(run());
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  auto closing = [&]() -> rt::Task<void> {
    auto c1 = transport::Session::close(*v);
    co_await std::move(c1);
    auto c2 = transport::Session::close(*h);
    co_await std::move(c2);
  };
  runtime.block_on(closing());
  return ok;
}

void BM_FileThroughSession(benchmark::State& state) {
  const auto root = fsys::temp_directory_path() / ("varko-files-bench-" + std::to_string(::getpid()));
  fsys::remove_all(root);
  fsys::create_directories(root / "out");
  fsys::permissions(root, fsys::perms::owner_all);
  const std::uint64_t bytes = file_bytes();
  const auto file = root / "out" / "datos.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) >> 5);
    for (std::uint64_t done = 0; done < bytes; done += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto sshd = std::make_unique<varko::bench::Sshd>(root / "ssh");
  if (!sshd->listening()) {
    state.SkipWithError("sshd did not start");
    fsys::remove_all(root);
    return;
  }
  {
    std::ofstream(root / "out" / "uno.bin", std::ios::binary) << 'Z';
  }
  constexpr int kRounds = 3;
  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::vector<double> session_rate, scp_rate, quic_rate, memory_rate, session_cpu, scp_cpu, session_mem, scp_mem;
  bool ok = true, identical = true;
  auto scp_cpu_now = [&] { return cpu_seconds(RUSAGE_CHILDREN) + sshd->server_cpu_seconds(); };
  for (auto _ : state) {
    for (int round = 0; round < kRounds && ok; ++round) {
      fsys::remove_all(root / "in");
      fsys::remove_all(root / "scp");
      fsys::create_directories(root / "scp");
      double session_s = 0, one_s = 0, scp_s = 0, quic_s = 0, memory_s = 0, client_mb = 0, server_mb = 0;
      varko::bench::reset_own_peak_rss();
      const double cpu0 = cpu_seconds(RUSAGE_SELF);
      ok = session_send(file, root / "in", session_s) && ok;
      session_cpu.push_back((cpu_seconds(RUSAGE_SELF) - cpu0) / (mb / 1024));
      session_mem.push_back(varko::bench::peak_rss_mb(::getpid()));
      identical = identical && std::system(("cmp -s '" + file.string() + "' '" + (root / "in" / "datos.bin").string() + "'").c_str()) == 0;
      fsys::remove_all(root / "in");
      const double k0 = scp_cpu_now();
      ok = sshd->copy(root / "out" / "uno.bin", root / "scp" / "uno.bin", one_s) && ok;
      const double k1 = scp_cpu_now();
      ok = sshd->copy(file, root / "scp" / "datos.bin", scp_s, &client_mb, &server_mb) && ok;
      const double k2 = scp_cpu_now();
      fsys::remove_all(root / "scp");
      scp_cpu.push_back(std::max(0.0, (k2 - k1) - (k1 - k0)) / (mb / 1024));
      scp_mem.push_back(client_mb + server_mb);
      ok = quic_stream(bytes, true, quic_s) && ok;
      ok = quic_stream(bytes, false, memory_s) && ok;
      ok = ok && scp_s > one_s;
      session_rate.push_back(mb / session_s);
      scp_rate.push_back(mb / (scp_s - one_s));
      quic_rate.push_back(mb / quic_s);
      memory_rate.push_back(mb / memory_s);
    }
  }
  if (!ok) state.SkipWithError("a transfer failed");
  if (!identical) state.SkipWithError("el archivo recibido difiere del enviado");
  using varko::bench::Better;
  using varko::bench::print_comparison;
  state.counters["session_MiBps"] = varko::bench::median(session_rate);
  state.counters["scp_MiBps"] = varko::bench::median(scp_rate);
  state.counters["session_div_scp"] =
      print_comparison("archivo por la sesión, régimen estable", session_rate, "scp", scp_rate, "MiB/s", Better::Higher);
  state.counters["session_div_quic_ice"] = print_comparison("archivo por la sesión frente al flujo QUIC desnudo sobre ICE",
                                                            session_rate, "flujo QUIC", quic_rate, "MiB/s", Better::Higher);
  state.counters["session_div_quic_memory"] =
      print_comparison("archivo por la sesión frente al flujo QUIC en memoria", session_rate, "flujo QUIC en memoria",
                       memory_rate, "MiB/s", Better::Higher);
  state.counters["session_div_scp_cpu"] = print_comparison("CPU por GiB, ambos extremos", session_cpu, "scp + sshd",
                                                           scp_cpu, "s/GiB", Better::Lower);
  state.counters["session_div_scp_memory"] = print_comparison("memoria máxima, ambos extremos", session_mem,
                                                              "scp + sshd", scp_mem, "MiB", Better::Lower);
  sshd.reset();
  fsys::remove_all(root);
}
BENCHMARK(BM_FileThroughSession)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
