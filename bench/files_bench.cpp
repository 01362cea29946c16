// A file sent through a whole session (viewer and host tasks in one process,
// ICE with host candidates on loopback, QUIC with both device keys, the
// host's download store writing to disk), beside the same file copied with
// scp to an sshd this benchmark starts on a free loopback port with throwaway
// keys, and beside the bare QUIC stream: over the same ICE path, and over the
// in-memory link as bench_transport measures it. All in one run; the ratios
// are the figures that hold on a noisy machine. The size is 1 GiB unless
// VARKO_BENCH_FILE_MB says otherwise.
//
// Memory: viewer and host share this process, so the peak resident size
// after the session (it runs first) is both sides' together; scp's is its
// client's (scp and ssh).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varko/core/background_store.hpp"
#include "varko/core/disk_store.hpp"
#include "varko/core/host_session.hpp"
#include "varko/core/viewer_session.hpp"
#include "varko/device/software_key.hpp"
#include "varko/peer/memory_sinks.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/transport/establish.hpp"
#include "varko/transport/memory_link.hpp"
#include "../libs/varko-transport/tests/ice/fakes.hpp"

namespace {

namespace fsys = std::filesystem;
using namespace varko;
using namespace varko::core;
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

double peak_rss_mb(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return ru.ru_maxrss / 1024.0;
}

transport::TransportTuning loopback_tuning() {
  transport::TransportTuning t;
  t.local_addresses = {"127.0.0.1"};
  return t;
}

// Both ends of one ICE path with host candidates on loopback, each side set
// up as a device does it: ICE through a signalling relay (in memory here),
// then QUIC with the device keys and the proof exchange.
struct IcePair {
  std::shared_ptr<transport::testing::MemorySignaling> vsig, hsig;
  IcePair(rt::Executor ex)
      : vsig(std::make_shared<transport::testing::MemorySignaling>(ex)),
        hsig(std::make_shared<transport::testing::MemorySignaling>(ex)) {
    transport::testing::MemorySignaling::link(vsig, hsig);
  }
};

Connector ice_connector(rt::Executor ex, proto::Lease lease, bool host, transport::LocalIdentityHandle id,
                        std::shared_ptr<transport::testing::MemorySignaling> sig) {
  return [=]() -> rt::Task<Result<transport::SessionHandle, TE>> {
    auto params = transport::params_from_lease(lease, host, id->fingerprint(), {});
    if (!params) co_return err(params.error());
    auto op = transport::establish(ex, std::move(*params), id, sig, loopback_tuning());
    auto r = co_await std::move(op);
    co_return r;
  };
}

transport::LocalIdentityHandle make_identity() {
  auto key = device::SoftwareKey::generate();
  return *transport::LocalIdentity::create(std::make_shared<device::SoftwareKey>(std::move(key).value()));
}

class Factory final : public HostFactory {
 public:
  explicit Factory(fsys::path dir) : dir_(std::move(dir)) {}
  Result<peer::Platform, std::string> platform() override {
    peer::Platform p;
    p.input = std::make_unique<peer::RecordingInput>();
    p.clipboard = std::make_unique<peer::MemoryClipboard>();
    p.screen = std::make_unique<peer::FixedScreen>(std::vector<peer::Monitor>{{1, 0, 0, 800, 600, 100, true}});
    p.files = std::make_unique<DiskFileStore>(DiskStoreConfig{dir_, std::uint64_t{64} << 30, 0});
    return p;
  }
  Result<std::unique_ptr<VideoSource>, VideoError> video() override { return err(VideoError::source("sin vídeo")); }

 private:
  fsys::path dir_;
};

class NoVideo final : public VideoSink {
 public:
  void on_frame(std::uint32_t, std::uint64_t, std::uint64_t, bool, std::vector<std::uint8_t>) override {}
  void on_keyframe_needed(std::uint32_t) override {}
};

class Services final : public SessionServices {
 public:
  void status(const std::string&, const SessionStatus& s) override {
    if (s.phase != SessionStatus::Phase::Active) return;
    // Both sides report from their own threads: count under the lock.
    std::lock_guard lock(mu_);
    active_.tx.send(++actives_);
  }
  void alive(const std::string&, PathKind, std::uint64_t) override {}
  rt::Task<Result<void, std::string>> session_end(const std::string&, const std::string&) override {
    co_return Result<void, std::string>{};
  }
  rt::Task<void> both_active() {
    auto rx = active_.tx.subscribe();
    while (rx.borrow() < 2) {
      auto changed = rx.changed();
      (void)co_await std::move(changed);
    }
  }

 private:
  rt::Watch<int> active_ = rt::watch<int>(0);
  std::mutex mu_;
  int actives_ = 0;
};

proto::Lease lease(const transport::LocalIdentityHandle& viewer, const transport::LocalIdentityHandle& host) {
  proto::Lease l;
  l.vfp = Bytes(viewer->fingerprint().bytes.begin(), viewer->fingerprint().bytes.end());
  l.hfp = Bytes(host->fingerprint().bytes.begin(), host->fingerprint().bytes.end());
  l.sid = "s-bench";
  l.org = "org";
  l.viewer = "viewer-dev";
  l.host = "host-dev";
  l.authz = "manual";
  l.intent = "file";
  l.iat = 1'700'000'000;
  l.exp = l.iat + 600;
  l.mon = 1;
  return l;
}

// Seconds to send `file` through one session into `inbox`; false on failure.
bool session_send(const fsys::path& file, const fsys::path& inbox, double& seconds) {
  rt::Runtime runtime(4, 2);
  auto viewer_id = make_identity();
  auto host_id = make_identity();
  auto l = lease(viewer_id, host_id);
  auto services = std::make_shared<Services>();
  auto start = make_viewer(l.sid);
  auto ex = runtime.executor();
  IcePair sig(ex);
  auto [hsig_tx, hsig_rx] = rt::unbounded<SessionSignal>();
  auto [end_tx, end_rx] = rt::unbounded<EndRequest>();
  host::Context hc{
      .ex = ex,
      .blocking = runtime.blocking_executor(),
      .clock = rt::system_clock(),
      .signed_now = [] { return std::uint64_t{1'700'000'100}; },
      .sid = l.sid,
      .lease = l,
      .own_dev_id = l.host,
      .build = "bench",
      .guard = std::make_shared<ManualLease>(),
      .signals = std::move(hsig_rx),
      .end_requests = std::move(end_rx),
      .config = HostConfig{std::make_shared<Factory>(inbox), nullptr},
      .connect = ice_connector(ex, l, true, host_id, sig.hsig),
      .services = services,
  };
  auto [vsig_tx, vsig_rx] = rt::unbounded<SessionSignal>();
  viewer::Context vc{
      .ex = ex,
      .blocking = runtime.blocking_executor(),
      .clock = rt::system_clock(),
      .sid = l.sid,
      .lease = l,
      .build = "bench",
      .signals = std::move(vsig_rx),
      .commands = std::move(start.commands),
      .clip = start.clip,
      .sink = std::make_unique<NoVideo>(),
      .probe = start.probe,
      .start_password = std::nullopt,
      .connect = ice_connector(ex, l, false, viewer_id, sig.vsig),
      .services = services,
  };
  bool ok = false;
  auto whole = [&]() -> rt::Task<void> {
    rt::TaskGroup group(ex);
    group.spawn([](host::Context c) -> rt::Task<void> { (void)co_await host::run(std::move(c)); }(std::move(hc)));
    group.spawn([](viewer::Context c, rt::WatchSender<std::optional<CloseCause>> closed) -> rt::Task<void> {
      (void)co_await viewer::run(std::move(c), std::move(closed));
    }(std::move(vc), std::move(start.closed)));
    auto ready = services->both_active();
    co_await std::move(ready);
    const auto t0 = Clock::now();
    auto starting = start.handle.send_file(file);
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
    start.handle.close();
    auto closing = start.handle.wait_closed();
    (void)co_await std::move(closing);
    auto joined = group.join();
    co_await std::move(joined);
  };
  runtime.block_on(whole());
  BackgroundStore::wait_all_stopped();
  return ok;
}

// Seconds for the bare QUIC stream: the same bytes written on one stream and
// read on the other side, nothing else; over the ICE path (`ice`) or the
// in-memory link.
bool quic_stream(std::uint64_t bytes, bool ice, double& seconds) {
  rt::Runtime runtime(4, 1);
  auto viewer_id = make_identity();
  auto host_id = make_identity();
  auto link = transport::MemoryLink::pair();
  auto& a = link.first;
  auto& b = link.second;
  auto ex = runtime.executor();
  const auto l = lease(viewer_id, host_id);
  IcePair sig(ex);
  auto one = [ex](transport::DatagramPathHandle path, transport::LocalIdentityHandle id,
                  transport::SessionParams p) -> rt::Task<Result<transport::SessionHandle, TE>> {
    auto op = transport::Session::connect(ex, std::move(path), std::move(id), std::move(p), {});
    auto r = co_await std::move(op);
    co_return r;
  };
  auto connecting = [&]() -> rt::Task<std::pair<Result<transport::SessionHandle, TE>, Result<transport::SessionHandle, TE>>> {
    if (ice) {
      // The connectors outlive the tasks they make, which use their captures.
      const auto vc = ice_connector(ex, l, false, viewer_id, sig.vsig);
      const auto hc = ice_connector(ex, l, true, host_id, sig.hsig);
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

int run_cmd(const std::string& cmd) { return std::system(cmd.c_str()); }

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// An sshd of our own on loopback, stopped when this goes.
class Sshd {
 public:
  explicit Sshd(const fsys::path& dir) : dir_(dir), port_(free_port()) {
    fsys::create_directories(dir_);
    fsys::create_directories("/run/sshd");
    run_cmd("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host").string());
    run_cmd("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "user").string());
    fsys::copy_file(dir_ / "user.pub", dir_ / "authorized_keys");
    std::ofstream(dir_ / "sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir_ / "host").string()
                                        << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
                                        << "\nPidFile " << (dir_ / "sshd.pid").string()
                                        << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                                           "StrictModes no\nPermitRootLogin prohibit-password\n"
                                           "Subsystem sftp internal-sftp\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string config = (dir_ / "sshd_config").string();
      const int log = ::open((dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) ::dup2(log, STDERR_FILENO);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 5 s for the listener.
    for (int i = 0; i < 100 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Sshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool listening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    return ok;
  }
  // Seconds for scp of `file` into `dest`, and the peak resident size of its
  // client (scp and its ssh) as GNU time measures it; false on failure. (This
  // process's own figures for children would count the shell forked from it.)
  bool copy(const fsys::path& file, const fsys::path& dest, double& seconds, double& peak_mb) const {
    const auto rss = dir_ / "scp-rss";
    const std::string cmd = "timeout 300 /usr/bin/time -f %M -o " + rss.string() + " scp -q -P " +
                            std::to_string(port_) + " -i " + (dir_ / "user").string() +
                            " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes " +
                            file.string() + " root@127.0.0.1:" + dest.string();
    const auto t0 = Clock::now();
    const int rc = run_cmd(cmd);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double kb = 0;
    std::ifstream(rss) >> kb;
    peak_mb = kb / 1024.0;
    return rc == 0;
  }

 private:
  fsys::path dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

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
  auto sshd = std::make_unique<Sshd>(root / "ssh");
  if (!sshd->listening()) {
    state.SkipWithError("sshd did not start");
    fsys::remove_all(root);
    return;
  }
  double session_s = 0, scp_s = 0, quic_s = 0, memory_s = 0, session_cpu = 0, scp_cpu = 0;
  double session_rss = 0, scp_rss = 0;
  bool ok = true;
  for (auto _ : state) {
    fsys::remove_all(root / "in");
    fsys::remove_all(root / "scp");
    fsys::create_directories(root / "scp");
    // The session first, so that the process's peak is the session's.
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    ok = session_send(file, root / "in", session_s) && ok;
    session_cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    session_rss = peak_rss_mb(RUSAGE_SELF);
    ok = fsys::file_size(root / "in" / "datos.bin") == bytes && ok;
    // scp's CPU is its client's and, once the sshd has been stopped and
    // reaped, the server's too.
    const double child0 = cpu_seconds(RUSAGE_CHILDREN);
    ok = sshd->copy(file, root / "scp" / "datos.bin", scp_s, scp_rss) && ok;
    sshd.reset();
    scp_cpu = cpu_seconds(RUSAGE_CHILDREN) - child0;
    ok = quic_stream(bytes, true, quic_s) && ok;
    ok = quic_stream(bytes, false, memory_s) && ok;
  }
  if (!ok) state.SkipWithError("a transfer failed");
  const double mb = static_cast<double>(bytes) / (1 << 20);
  state.counters["session_MBps"] = mb / session_s;
  state.counters["scp_MBps"] = mb / scp_s;
  state.counters["quic_ice_MBps"] = mb / quic_s;
  state.counters["quic_memory_MBps"] = mb / memory_s;
  state.counters["session_vs_scp"] = scp_s / session_s;
  state.counters["session_vs_quic_ice"] = quic_s / session_s;
  state.counters["session_vs_quic_memory"] = memory_s / session_s;
  state.counters["session_cpu_s"] = session_cpu;
  state.counters["scp_cpu_s"] = scp_cpu;
  state.counters["session_peak_rss_MB"] = session_rss;
  state.counters["scp_client_peak_rss_MB"] = scp_rss;
  fsys::remove_all(root);
}
BENCHMARK(BM_FileThroughSession)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
