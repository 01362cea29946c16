// Files sent through whole sessions: a viewer task and a host task in one
// process, joined by the real transport (QUIC with both device keys, the
// proof exchange and the session's streams) over an in-memory datagram link.
// The host stores with the real download store in a folder of the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "identity.hpp"
#include "varko/base/files.hpp"
#include "varko/core/background_store.hpp"
#include "varko/core/disk_store.hpp"
#include "varko/core/host_session.hpp"
#include "varko/core/viewer_session.hpp"
#include "varko/device/software_key.hpp"
#include "varko/peer/memory_sinks.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/transport/memory_link.hpp"

namespace varko::core {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using K = FileError::Kind;
using TE = transport::TransportError;

using testing::make_identity;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  return b;
}

// A store that damages the first chunk it is given, as a faulty peer or link
// would: the digest check must catch it.
class Damaging final : public peer::FileStore {
 public:
  explicit Damaging(std::unique_ptr<DiskFileStore> inner) : inner_(std::move(inner)) {}
  Result<peer::ReceiveStart, peer::SinkError> begin_receive(const peer::Offer& o) override { return inner_->begin_receive(o); }
  Result<peer::Deferred<peer::ReceiveStart>, peer::SinkError> begin_receive_deferred(const peer::Offer& o) override {
    return inner_->begin_receive_deferred(o);
  }
  Result<void, peer::SinkError> write(const peer::Tid& t, std::uint64_t off, peer::ByteView data) override {
    Bytes copy(data.begin(), data.end());
    if (off == 0 && !copy.empty()) copy[copy.size() / 2] ^= 0x40;
    return inner_->write(t, off, copy);
  }
  Result<bool, peer::SinkError> finish(const peer::Tid& t, const peer::Sha256& s) override { return inner_->finish(t, s); }
  Result<peer::Deferred<bool>, peer::SinkError> finish_deferred(const peer::Tid& t, const peer::Sha256& s) override {
    return inner_->finish_deferred(t, s);
  }
  void abort(const peer::Tid& t) noexcept override { inner_->abort(t); }
  Result<Bytes, peer::SinkError> read(const peer::Tid& t, std::uint64_t o, std::size_t m) override { return inner_->read(t, o, m); }
  Result<peer::Sha256, peer::SinkError> sha256(const peer::Tid& t) override { return inner_->sha256(t); }

 private:
  std::unique_ptr<DiskFileStore> inner_;
};

class Factory final : public HostFactory {
 public:
  Factory(fsys::path dir, bool damage) : dir_(std::move(dir)), damage_(damage) {}
  Result<peer::Platform, std::string> platform() override {
    peer::Platform p;
    p.input = std::make_unique<peer::RecordingInput>();
    p.clipboard = std::make_unique<peer::MemoryClipboard>();
    p.screen = std::make_unique<peer::FixedScreen>(std::vector<peer::Monitor>{{1, 0, 0, 800, 600, 100, true}});
    auto store = std::make_unique<DiskFileStore>(DiskStoreConfig{dir_, std::uint64_t{4} << 30, 0});
    if (damage_) {
      p.files = std::make_unique<Damaging>(std::move(store));
    } else {
      p.files = std::move(store);
    }
    return p;
  }
  Result<std::unique_ptr<VideoSource>, VideoError> video() override { return err(VideoError::source("sin vídeo")); }

 private:
  fsys::path dir_;
  bool damage_;
};

class NoVideo final : public VideoSink {
 public:
  void on_frame(std::uint32_t, std::uint64_t, std::uint64_t, bool, std::vector<std::uint8_t>) override {}
  void on_keyframe_needed(std::uint32_t) override {}
};

// Statuses of both sides; the test waits on them.
class Services final : public SessionServices {
 public:
  void status(const std::string&, const SessionStatus& s) override {
    if (s.phase == SessionStatus::Phase::Active) active_.tx.send(active_.rx.borrow() + 1);
  }
  void alive(const std::string&, PathKind, std::uint64_t) override {}
  rt::Task<Result<void, std::string>> session_end(const std::string&, const std::string&) override {
    co_return Result<void, std::string>{};
  }
  // Until both sides have been active.
  rt::Task<void> both_active() {
    auto rx = active_.tx.subscribe();
    while (rx.borrow() < 2) {
      auto changed = rx.changed();
      (void)co_await std::move(changed);
    }
  }

 private:
  rt::Watch<int> active_ = rt::watch<int>(0);
};

struct Outcome {
  std::vector<FileEvent> events;
  bool closed_without_final = false;
};

class FileSession : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fsys::temp_directory_path() /
            ("varko-fsess-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(root_);
    fsys::create_directories(root_ / "out");
    ::chmod(root_.c_str(), 0700);
  }
  void TearDown() override { fsys::remove_all(root_); }

  fsys::path inbox() const { return root_ / "in"; }
  fsys::path local_file(const std::string& name, const Bytes& data) {
    const auto p = root_ / "out" / name;
    EXPECT_TRUE(fs::replace_file(p, data).ok());
    return p;
  }
  std::set<std::string> received() const {
    std::set<std::string> out;
    if (!fsys::exists(inbox())) return out;
    for (const auto& e : fsys::directory_iterator(inbox())) out.insert(e.path().filename().string());
    return out;
  }

  proto::Lease lease(std::uint64_t file_mb = 0) const {
    proto::Lease l;
    l.sid = "s-files";
    l.org = "org";
    l.viewer = "viewer-dev";
    l.host = "host-dev";
    l.authz = "manual";
    l.intent = "file";
    l.iat = 1'700'000'000;
    l.exp = l.iat + 600;
    l.file_mb = file_mb;
    l.mon = 1;
    return l;
  }

  using Body = std::function<rt::Task<void>(ViewerHandle&, std::function<void()> end_host)>;

  // One whole session: both tasks, the body with the viewer's handle, then
  // the viewer closes and both tasks end. Afterwards no store thread is left.
  void session(proto::Lease l, Body body, bool damage = false) {
    auto [vpath, hpath] = transport::MemoryLink::pair();
    auto services = std::make_shared<Services>();
    auto start = make_viewer(l.sid);
    auto ex = rt_.executor();

    auto [hsig_tx, hsig_rx] = rt::unbounded<SessionSignal>();
    auto ends = rt::unbounded<EndRequest>();
    const transport::SessionParams hp{l.sid, viewer_id_->fingerprint(), true, false};
    host::Context hc{
        .ex = ex,
        .blocking = rt_.blocking_executor(),
        .clock = rt::system_clock(),
        .signed_now = [] { return std::uint64_t{1'700'000'100}; },
        .sid = l.sid,
        .lease = l,
        .own_dev_id = l.host,
        .build = "prueba",
        .guard = std::make_shared<ManualLease>(),
        .signals = std::move(hsig_rx),
        .end_requests = std::move(ends.rx),
        .config = HostConfig{std::make_shared<Factory>(inbox(), damage), nullptr},
        .connect = [ex, path = hpath, id = host_id_, hp]() -> rt::Task<Result<transport::SessionHandle, TE>> {
          auto op = transport::Session::connect(ex, path, id, hp, {});
          auto r = co_await std::move(op);
          co_return r;
        },
        .services = services,
    };

    auto [vsig_tx, vsig_rx] = rt::unbounded<SessionSignal>();
    const transport::SessionParams vp{l.sid, host_id_->fingerprint(), false, false};
    viewer::Context vc{
        .ex = ex,
        .blocking = rt_.blocking_executor(),
        .clock = rt::system_clock(),
        .sid = l.sid,
        .lease = l,
        .build = "prueba",
        .signals = std::move(vsig_rx),
        .commands = std::move(start.commands),
        .clip = start.clip,
        .sink = std::make_unique<NoVideo>(),
        .probe = start.probe,
        .start_password = std::nullopt,
        .connect = [ex, path = vpath, id = viewer_id_, vp]() -> rt::Task<Result<transport::SessionHandle, TE>> {
          auto op = transport::Session::connect(ex, path, id, vp, {});
          auto r = co_await std::move(op);
          co_return r;
        },
        .services = services,
    };

    auto whole = [&]() -> rt::Task<void> {
      rt::TaskGroup group(ex);
      group.spawn([](host::Context c) -> rt::Task<void> { (void)co_await host::run(std::move(c)); }(std::move(hc)));
      group.spawn([](viewer::Context c, rt::WatchSender<std::optional<CloseCause>> closed) -> rt::Task<void> {
        (void)co_await viewer::run(std::move(c), std::move(closed));
      }(std::move(vc), std::move(start.closed)));
      auto ready = services->both_active();
      co_await std::move(ready);
      auto run_body = body(start.handle, [tx = ends.tx]() mutable { tx.try_send(EndRequest{}); });
      co_await std::move(run_body);
      start.handle.close();
      auto closing = start.handle.wait_closed();
      (void)co_await std::move(closing);
      auto joined = group.join();
      co_await std::move(joined);
    };
    rt_.block_on(whole());
    BackgroundStore::wait_all_stopped();
  }

  // Sends one file and follows it to its end.
  static rt::Task<Outcome> send(ViewerHandle& h, fsys::path path, std::function<void(FileTransfer&, const FileEvent&)> on_event = {}) {
    Outcome out;
    auto starting = h.send_file(path);
    auto t = co_await std::move(starting);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : text(t.error()));
    if (!t) co_return out;
    for (;;) {
      auto next = t->events.receive();
      auto e = co_await std::move(next);
      if (!e) {
        out.closed_without_final = true;
        co_return out;
      }
      if (on_event) on_event(*t, *e);
      out.events.push_back(std::move(*e));
      if (!std::holds_alternative<FileProgress>(out.events.back())) co_return out;
    }
  }

  static std::optional<FileError> failure(const Outcome& o) {
    if (o.events.empty()) return std::nullopt;
    if (auto* f = std::get_if<FileFailed>(&o.events.back())) return f->error;
    return std::nullopt;
  }
  static bool done(const Outcome& o) { return !o.events.empty() && std::holds_alternative<FileDone>(o.events.back()); }

  rt::Runtime rt_{4, 2};
  transport::LocalIdentityHandle viewer_id_ = make_identity();
  transport::LocalIdentityHandle host_id_ = make_identity();
  fsys::path root_;
};

TEST_F(FileSession, FilesOfEverySizeArriveWholeAndCollisionsGetTheNextName) {
  const std::vector<std::pair<std::string, std::size_t>> files{
      {"vacío.bin", 0}, {"uno.bin", 1}, {"bloque.bin", 65536}, {"varios.bin", 5 * 65536 + 7}, {"grande.bin", 48 << 20}};
  session(lease(), [&](ViewerHandle& h, std::function<void()>) -> rt::Task<void> {
    for (const auto& [name, size] : files) {
      auto sending = send(h, local_file(name, pattern(size)));
      auto o = co_await std::move(sending);
      EXPECT_TRUE(done(o)) << name << ": " << (failure(o) ? text(*failure(o)) : "sin final");
    }
    auto again = send(h, root_ / "out" / "uno.bin");
    EXPECT_TRUE(done(co_await std::move(again)));
  });
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(*fs::read_file(inbox() / name, std::uint64_t{1} << 30), pattern(size));
  }
  EXPECT_EQ(*fs::read_file(inbox() / "uno (1).bin", 10), pattern(1));
  EXPECT_EQ(received().size(), files.size() + 1);  // and no partial file
}

TEST_F(FileSession, ADamagedChunkFailsWithHashAndLeavesNothing) {
  Outcome o;
  session(lease(), [&](ViewerHandle& h, std::function<void()>) -> rt::Task<void> {
    auto sending = send(h, local_file("dañado.bin", pattern(300'000)));
    o = co_await std::move(sending);
  }, true);
  ASSERT_TRUE(failure(o));
  EXPECT_EQ(failure(o)->code(), "hash");
  EXPECT_TRUE(received().empty());
}

TEST_F(FileSession, TheLeasesFileLimitIsKept) {
  Outcome fits, over;
  session(lease(1), [&](ViewerHandle& h, std::function<void()>) -> rt::Task<void> {
    auto a = send(h, local_file("justo.bin", pattern(1'048'576)));
    fits = co_await std::move(a);
    auto b = send(h, local_file("grande.bin", pattern(1'048'577)));
    over = co_await std::move(b);
  });
  EXPECT_TRUE(done(fits));
  EXPECT_EQ(failure(over), (FileError{K::OverQuota, 1, {}}));
  EXPECT_EQ(received(), std::set<std::string>{"justo.bin"});
}

TEST_F(FileSession, CancellingOnTheViewerLeavesNoFile) {
  Outcome o;
  session(lease(), [&](ViewerHandle& h, std::function<void()>) -> rt::Task<void> {
    auto sending = send(h, local_file("cancelado.bin", pattern(64 << 20)),
                        [](FileTransfer& t, const FileEvent&) { t.cancel.cancel(); });
    o = co_await std::move(sending);
  });
  EXPECT_EQ(failure(o), FileError::of(K::Cancelled));
  EXPECT_TRUE(received().empty());
}

TEST_F(FileSession, TheHostEndingMidTransferLeavesNoFile) {
  Outcome o;
  session(lease(), [&](ViewerHandle& h, std::function<void()> end_host) -> rt::Task<void> {
    bool ended = false;
    auto sending = send(h, local_file("cortado.bin", pattern(64 << 20)), [&](FileTransfer&, const FileEvent&) {
      if (!std::exchange(ended, true)) end_host();
    });
    o = co_await std::move(sending);
  });
  EXPECT_FALSE(done(o));
  EXPECT_TRUE(o.closed_without_final || failure(o)) << "the send ends with the session";
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace varko::core
