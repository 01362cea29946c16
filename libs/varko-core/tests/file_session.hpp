// One file session for the tests and the benchmark: a viewer task and a host
// task in one process over the real transport (ICE through an in-memory
// signalling relay, then QUIC with both device keys and the proof exchange),
// the host storing with the real download store in a given folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../varko-transport/tests/ice/fakes.hpp"
#include "varko/core/disk_store.hpp"
#include "varko/core/host_session.hpp"
#include "varko/core/viewer_session.hpp"
#include "varko/device/software_key.hpp"
#include "varko/peer/memory_sinks.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/transport/establish.hpp"

namespace varko::core::testing {

// A fresh device identity on a software key; nothing on failure.
inline transport::LocalIdentityHandle software_identity() {
  auto key = device::SoftwareKey::generate();
  if (!key) return nullptr;
  auto id = transport::LocalIdentity::create(std::make_shared<device::SoftwareKey>(std::move(key).value()));
  return id ? *id : nullptr;
}

// A lease for a file session between the two identities.
inline proto::Lease file_lease(const transport::LocalIdentityHandle& viewer, const transport::LocalIdentityHandle& host,
                               std::string sid, std::uint64_t file_mb = 0, bool relay_only = false) {
  proto::Lease l;
  l.sid = std::move(sid);
  l.org = "org";
  l.viewer = "viewer-dev";
  l.host = "host-dev";
  l.vfp = Bytes(viewer->fingerprint().bytes.begin(), viewer->fingerprint().bytes.end());
  l.hfp = Bytes(host->fingerprint().bytes.begin(), host->fingerprint().bytes.end());
  l.relay_only = relay_only;
  l.authz = "manual";
  l.intent = "file";
  l.iat = 1'700'000'000;
  l.exp = l.iat + 600;
  l.file_mb = file_mb;
  l.mon = 1;
  return l;
}

// Both ends of the in-memory signalling relay.
struct SignalPair {
  std::shared_ptr<transport::testing::MemorySignaling> viewer, host;
  explicit SignalPair(rt::Executor ex)
      : viewer(std::make_shared<transport::testing::MemorySignaling>(ex)),
        host(std::make_shared<transport::testing::MemorySignaling>(ex)) {
    transport::testing::MemorySignaling::link(viewer, host);
  }
};

// One side's way to the other: ICE with `servers` (none: host candidates
// only), then QUIC.
inline Connector file_connector(rt::Executor ex, proto::Lease l, bool host, transport::LocalIdentityHandle id,
                                std::shared_ptr<transport::testing::MemorySignaling> sig,
                                std::vector<transport::IceServer> servers, transport::TransportTuning tuning) {
  return [=]() -> rt::Task<Result<transport::SessionHandle, transport::TransportError>> {
    auto params = transport::params_from_lease(l, host, id->fingerprint(), servers);
    if (!params) co_return err(params.error());
    auto op = transport::establish(ex, std::move(*params), id, sig, tuning);
    auto r = co_await std::move(op);
    co_return r;
  };
}

// The host's platform: in-memory sinks, no video, and received files in
// `dir` through the real download store, which `wrap` may put behind a store
// of the test's own (a faulty disk).
using StoreWrap = std::function<std::unique_ptr<peer::FileStore>(std::unique_ptr<DiskFileStore>)>;

class FileHostFactory final : public HostFactory {
 public:
  FileHostFactory(std::filesystem::path dir, std::uint64_t size_limit, StoreWrap wrap = {})
      : dir_(std::move(dir)), size_limit_(size_limit), wrap_(std::move(wrap)) {}
  Result<peer::Platform, std::string> platform() override {
    peer::Platform p;
    p.input = std::make_unique<peer::RecordingInput>();
    p.clipboard = std::make_unique<peer::MemoryClipboard>();
    p.screen = std::make_unique<peer::FixedScreen>(std::vector<peer::Monitor>{{1, 0, 0, 800, 600, 100, true}});
    auto store = std::make_unique<DiskFileStore>(DiskStoreConfig{dir_, size_limit_, 0});
    if (wrap_) {
      p.files = wrap_(std::move(store));
    } else {
      p.files = std::move(store);
    }
    return p;
  }
  Result<std::unique_ptr<VideoSource>, VideoError> video(const peer::Monitor&) override { return err(VideoError::source("sin vídeo")); }

 private:
  std::filesystem::path dir_;
  std::uint64_t size_limit_;
  StoreWrap wrap_;
};

class DiscardVideo final : public VideoSink {
 public:
  void on_frame(std::uint32_t, std::uint64_t, std::uint64_t, bool, std::vector<std::uint8_t>) override {}
  void on_keyframe_needed(std::uint32_t) override {}
};

// Statuses of both sides: the session waits until both are active; the
// viewer's path and the quota messages it published are kept.
class FileServices final : public SessionServices {
 public:
  void status(const std::string&, const SessionStatus& s) override {
    if (s.phase == SessionStatus::Phase::Closed) {
      // A side that ends before both were active (its connection could not
      // be made) ends the wait for them.
      std::lock_guard lock(mu_);
      if (actives_ < 2) active_.tx.send(kEndedEarly);
      return;
    }
    if (s.phase != SessionStatus::Phase::Active) return;
    // Both sides report from their own threads: count under the lock.
    std::lock_guard lock(mu_);
    if (s.path != PathKind::Unknown) paths_.push_back(s.path);
    if (s.quota && (quotas_.empty() || quotas_.back() != *s.quota)) {
      quotas_.push_back(*s.quota);
      last_quota_.tx.send(*s.quota);
    }
    active_.tx.send(++actives_);
  }
  void alive(const std::string&, PathKind, std::uint64_t) override {}
  rt::Task<Result<void, std::string>> authz_result(const std::string&, bool, const std::string&) override {
    co_return Result<void, std::string>{};
  }
  rt::Task<Result<void, std::string>> session_end(const std::string&, const std::string&) override {
    co_return Result<void, std::string>{};
  }
  // Until both sides have been active (true), or one ended first (false).
  rt::Task<bool> both_active() {
    auto rx = active_.tx.subscribe();
    while (rx.borrow() < 2) {
      auto changed = rx.changed();
      (void)co_await std::move(changed);
    }
    co_return rx.borrow() != kEndedEarly;
  }
  std::vector<PathKind> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> quotas() {
    std::lock_guard lock(mu_);
    return quotas_;
  }
  // Until the viewer has published `q`: false if it did not within 10 s.
  rt::Task<bool> quota_reaches(std::pair<std::uint64_t, std::uint64_t> q) {
    auto published = [](rt::WatchReceiver<std::optional<Quota>> rx, Quota want) -> rt::Task<void> {
      while (rx.borrow() != want) {
        auto changed = rx.changed();
        (void)co_await std::move(changed);
      }
    };
    auto limited = rt::with_timeout(*rt::system_clock(), std::chrono::seconds(10), published(last_quota_.tx.subscribe(), q));
    co_return co_await std::move(limited);
  }

 private:
  using Quota = std::pair<std::uint64_t, std::uint64_t>;
  static constexpr int kEndedEarly = 1000;
  rt::Watch<int> active_ = rt::watch<int>(0);
  rt::Watch<std::optional<Quota>> last_quota_ = rt::watch<std::optional<Quota>>(std::nullopt);
  std::mutex mu_;
  int actives_ = 0;
  std::vector<PathKind> paths_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> quotas_;
};

// What the body of a session may do besides sending.
struct FileControls {
  std::function<void()> end_host;                // the service asks the host to end the session
  std::function<void(proto::Lease)> renew_host;  // the service renews the host's lease
};
using FileBody = std::function<rt::Task<void>(ViewerHandle&, FileControls)>;

struct FileSessionSetup {
  proto::Lease lease;
  transport::LocalIdentityHandle viewer_id, host_id;
  std::vector<transport::IceServer> servers;  // none: host candidates only
  transport::TransportTuning tuning;
  std::shared_ptr<HostFactory> factory;
  std::shared_ptr<FileServices> services;
};

// One whole session: both tasks, then, once both are active, the body with
// the viewer's handle; then the viewer closes and both tasks end. When a side
// ends before both are active, the body does not run.
inline void run_file_session(rt::Runtime& runtime, FileSessionSetup s, const FileBody& body) {
  auto start = make_viewer(s.lease.sid, runtime.blocking_executor());
  auto ex = runtime.executor();
  SignalPair sig(ex);
  auto hsig = rt::unbounded<SessionSignal>();
  auto ends = rt::unbounded<EndRequest>();
  host::Context hc{
      .ex = ex,
      .blocking = runtime.blocking_executor(),
      .clock = rt::system_clock(),
      .signed_now = [] { return std::uint64_t{1'700'000'100}; },
      .sid = s.lease.sid,
      .lease = s.lease,
      .own_dev_id = s.lease.host,
      .build = "prueba",
      .guard = std::make_shared<ManualLease>(),
      .signals = std::move(hsig.rx),
      .end_requests = std::move(ends.rx),
      .config = HostConfig{s.factory, nullptr},
      .connect = file_connector(ex, s.lease, true, s.host_id, sig.host, s.servers, s.tuning),
      .services = s.services,
      .decision = std::nullopt,
  };
  auto [vsig_tx, vsig_rx] = rt::unbounded<SessionSignal>();
  viewer::Context vc{
      .ex = ex,
      .blocking = runtime.blocking_executor(),
      .clock = rt::system_clock(),
      .sid = s.lease.sid,
      .lease = s.lease,
      .build = "prueba",
      .signals = std::move(vsig_rx),
      .commands = std::move(start.commands),
      .clip = start.clip,
      .sink = std::make_unique<DiscardVideo>(),
      .probe = start.probe,
      .start_password = std::nullopt,
      .connect = file_connector(ex, s.lease, false, s.viewer_id, sig.viewer, s.servers, s.tuning),
      .services = s.services,
  };
  auto whole = [&]() -> rt::Task<void> {
    rt::TaskGroup group(ex);
    group.spawn([](host::Context c) -> rt::Task<void> { (void)co_await host::run(std::move(c)); }(std::move(hc)));
    group.spawn([](viewer::Context c, rt::WatchSender<std::optional<CloseCause>> closed) -> rt::Task<void> {
      (void)co_await viewer::run(std::move(c), std::move(closed));
    }(std::move(vc), std::move(start.closed)));
    auto ready = s.services->both_active();
    const bool active = co_await std::move(ready);
    // Without a session there is nothing to send: the caller finds no path
    // and no file.
    if (!active) {
      auto joined = group.join();
      co_await std::move(joined);
      co_return;
    }
    auto run_body = body(start.handle, FileControls{
                                           [tx = ends.tx]() mutable { tx.try_send(EndRequest{}); },
                                           [tx = hsig.tx](proto::Lease l) mutable {
                                             tx.try_send(SessionSignal(signal_msg::Renew{std::move(l)}));
                                           },
                                       });
    co_await std::move(run_body);
    start.handle.close();
    auto closing = start.handle.wait_closed();
    (void)co_await std::move(closing);
    auto joined = group.join();
    co_await std::move(joined);
  };
  runtime.block_on(whole());
}

}  // namespace varko::core::testing
