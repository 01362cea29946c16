// Files sent through whole sessions over the real transport: ICE with libnice
// relayed by a coturn on loopback (one server for the whole suite), QUIC with
// both device keys and the proof exchange, and the session's own streams. A
// viewer task and a host task run in one process; the host stores with the
// real download store in a folder of the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "../../varko-transport/tests/ice/coturn.hpp"
#include "file_session.hpp"
#include "varko/base/files.hpp"
#include "varko/core/background_store.hpp"

namespace varko::core {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using K = FileError::Kind;
using TE = transport::TransportError;
using varko::testing::Coturn;

// The largest file of the tests. A whole GiB through the relay takes too long
// for every run of the suite on a small machine; the benchmark sends 1 GiB.
constexpr std::uint64_t kLarge = std::uint64_t{128} << 20;

using namespace testing;

std::uint8_t pattern_at(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7919) >> 3); }

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = pattern_at(i);
  return b;
}

// What the host's store does wrong, as a faulty link would.
enum class Fault : std::uint8_t {
  None,
  DamageFirstChunk,  // one bit of the first chunk flipped: the digest check must catch it
  FailAfterFirstChunk,  // the disk refuses every write after the first chunk
  NoSpace,              // the volume has 1 MiB free
};

class Faulty final : public peer::FileStore {
 public:
  Faulty(std::unique_ptr<DiskFileStore> inner, Fault fault) : inner_(std::move(inner)), fault_(fault) {}
  Result<peer::ReceiveStart, peer::SinkError> begin_receive(const peer::Offer& o) override { return inner_->begin_receive(o); }
  Result<peer::Deferred<peer::ReceiveStart>, peer::SinkError> begin_receive_deferred(const peer::Offer& o) override {
    return inner_->begin_receive_deferred(o);
  }
  Result<void, peer::SinkError> write(const peer::Tid& t, std::uint64_t off, peer::ByteView data) override {
    if (fault_ == Fault::DamageFirstChunk && off == 0 && !data.empty()) {
      Bytes copy(data.begin(), data.end());
      copy[copy.size() / 2] ^= 0x40;
      return inner_->write(t, off, copy);
    }
    if (fault_ == Fault::FailAfterFirstChunk && off > 0) return err(peer::SinkError{"escritura: disco lleno"});
    return inner_->write(t, off, data);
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
  Fault fault_;
};

struct Outcome {
  std::vector<FileEvent> events;
  bool closed_without_final = false;
};

class FileSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = Coturn::start({}, &relay_why_); }
  static void TearDownTestSuite() { relay_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(relay_) << relay_why_;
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
  // A file of `n` pattern bytes, written a block at a time.
  fsys::path large_file(const std::string& name, std::uint64_t n) {
    const auto p = root_ / "out" / name;
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::uint64_t at = 0; at < n; at += block.size()) {
      const auto len = std::min<std::uint64_t>(block.size(), n - at);
      for (std::uint64_t i = 0; i < len; ++i) block[i] = static_cast<char>(pattern_at(at + i));
      out.write(block.data(), static_cast<std::streamsize>(len));
    }
    return p;
  }
  // Every name in the download folder, hidden partial files included.
  std::set<std::string> received() const {
    std::set<std::string> out;
    if (!fsys::exists(inbox())) return out;
    for (const auto& e : fsys::directory_iterator(inbox())) out.insert(e.path().filename().string());
    return out;
  }
  static bool same_bytes(const fsys::path& a, const fsys::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(1 << 20), by(1 << 20);
    for (;;) {
      x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
      y.read(by.data(), static_cast<std::streamsize>(by.size()));
      if (x.gcount() != y.gcount()) return false;
      if (x.gcount() == 0) return x.eof() && y.eof();
      if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    }
  }

  proto::Lease lease(std::uint64_t file_mb = 0) const {
    return file_lease(viewer_id_, host_id_, "s-files", file_mb, /*relay_only=*/true);
  }

  static transport::TransportTuning loopback_tuning() {
    transport::TransportTuning t;
    t.local_addresses = {"127.0.0.1"};
    t.quic_idle_timeout = 3000ms;
    t.quic_keepalive = 500ms;
    return t;
  }

  using Body = FileBody;
  using Controls = FileControls;

  // One whole session: both tasks, the body with the viewer's handle, then
  // the viewer closes and both tasks end. Afterwards no task of the session
  // and no store thread is left, and the path went through the relay.
  void session(proto::Lease l, Body body, Fault fault = Fault::None) {
    services_ = std::make_shared<FileServices>();
    auto services = services_;
    StoreWrap wrap;
    if (fault == Fault::NoSpace) {
      wrap = [](std::unique_ptr<DiskFileStore> store) -> std::unique_ptr<peer::FileStore> {
        store->with_free_space([](const fsys::path&) -> Result<std::uint64_t, std::error_code> { return 1 << 20; });
        return store;
      };
    } else if (fault != Fault::None) {
      wrap = [fault](std::unique_ptr<DiskFileStore> store) -> std::unique_ptr<peer::FileStore> {
        return std::make_unique<Faulty>(std::move(store), fault);
      };
    }
    std::vector<transport::IceServer> relay{{{relay_->udp_url()}, Coturn::kUser, Coturn::kPassword}};
    run_file_session(rt_,
                     FileSessionSetup{std::move(l), viewer_id_, host_id_, std::move(relay), loopback_tuning(),
                                      std::make_shared<FileHostFactory>(inbox(), std::uint64_t{4} << 30, wrap),
                                      services},
                     body);
    BackgroundStore::wait_all_stopped();
    EXPECT_EQ(BackgroundStore::running_threads(), 0u);
    // The transport's own tasks (the ICE agents' bridges, the QUIC endpoints)
    // unwind just after the session's.
    EXPECT_TRUE(rt::wait_no_tasks_of(context(), 5s)) << "tasks left: " << tasks_left();
    const auto paths = services->paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back(), PathKind::Relay);
    quotas_ = services->quotas();
  }

  const void* context() { return &static_cast<boost::asio::execution_context&>(rt_.context()); }
  std::size_t tasks_left() { return rt::running_tasks_of(context()); }

  // Sends one file and follows it to its end.
  static rt::Task<Outcome> send(ViewerHandle& h, fsys::path path,
                                std::function<void(FileTransfer&, const FileEvent&)> on_event = {}) {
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
  static std::string what(const Outcome& o) {
    if (done(o)) return "hecho";
    if (auto f = failure(o)) return text(*f);
    return o.closed_without_final ? "sin final" : "nada";
  }

  static inline std::unique_ptr<Coturn> relay_;
  static inline std::string relay_why_;
  rt::Runtime rt_{4, 2};
  transport::LocalIdentityHandle viewer_id_ = software_identity();
  transport::LocalIdentityHandle host_id_ = software_identity();
  fsys::path root_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> quotas_;  // the viewer's, after session()
  std::shared_ptr<FileServices> services_;                            // of the session running
};

TEST_F(FileSession, FilesOfEverySizeArriveWholeAndCollisionsGetTheNextName) {
  const std::vector<std::pair<std::string, std::size_t>> files{
      {"vacío.bin", 0}, {"uno.bin", 1}, {"bloque.bin", files::kChunk}, {"varios.bin", 5 * files::kChunk + 7}};
  const auto large = large_file("grande.bin", kLarge);
  session(lease(), [&](ViewerHandle& h, Controls) -> rt::Task<void> {
    for (const auto& [name, size] : files) {
      auto sending = send(h, local_file(name, pattern(size)));
      auto o = co_await std::move(sending);
      EXPECT_TRUE(done(o)) << name << ": " << what(o);
    }
    auto big = send(h, large);
    auto o = co_await std::move(big);
    EXPECT_TRUE(done(o)) << "grande.bin: " << what(o);
    auto again = send(h, root_ / "out" / "uno.bin");
    auto o2 = co_await std::move(again);
    EXPECT_TRUE(done(o2)) << what(o2);
  });
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(*fs::read_file(inbox() / name, std::uint64_t{1} << 30), pattern(size));
  }
  EXPECT_EQ(fsys::file_size(inbox() / "grande.bin"), kLarge);
  EXPECT_TRUE(same_bytes(large, inbox() / "grande.bin"));
  EXPECT_EQ(*fs::read_file(inbox() / "uno (1).bin", 10), pattern(1));
  EXPECT_EQ(received().size(), files.size() + 2) << "and no partial file";
}

// What goes wrong in the host's store reaches the viewer as its own code, and
// leaves nothing in the download folder.
TEST_F(FileSession, StoreFaultsReachTheViewerAndLeaveNothing) {
  struct Case {
    const char* name;
    Fault fault;
    std::size_t size;
    std::string_view code;
  };
  // The failing disk gets a file long enough that the viewer is still
  // sending chunks when the host's word comes back.
  const Case cases[] = {
      {"un fragmento dañado", Fault::DamageFirstChunk, 300'000, "hash"},
      {"el disco falla tras el primer fragmento", Fault::FailAfterFirstChunk, 16 << 20, "remote_io"},
      {"el volumen no tiene sitio", Fault::NoSpace, 2 << 20, "remote_io"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o;
    session(
        lease(),
        [&](ViewerHandle& h, Controls) -> rt::Task<void> {
          auto sending = send(h, local_file("dañado.bin", pattern(c.size)));
          o = co_await std::move(sending);
        },
        c.fault);
    ASSERT_TRUE(failure(o)) << what(o);
    EXPECT_EQ(failure(o)->code(), c.code) << what(o);
    EXPECT_TRUE(received().empty()) << *received().begin();
  }
}

// A limit of 1 MB: a file that takes the count past 80 % brings the host's
// warning to the viewer; a file larger than the limit is refused before it is
// offered; a file that fits the limit but not what is left of it is refused by
// the host, whose quota message then shows what was used.
TEST_F(FileSession, TheFileLimitWarnsThenRefuses) {
  constexpr std::uint64_t kLimit = 1'048'576;
  Outcome first, too_big, no_room;
  session(lease(1), [&](ViewerHandle& h, Controls) -> rt::Task<void> {
    auto a = send(h, local_file("casi.bin", pattern(900'000)));
    first = co_await std::move(a);
    auto b = send(h, local_file("grande.bin", pattern(kLimit + 1)));
    too_big = co_await std::move(b);
    auto c = send(h, local_file("resto.bin", pattern(200'000)));
    no_room = co_await std::move(c);
    // The host's quota message follows its refusal on the control stream.
    auto seen = services_->quota_reaches({900'000, kLimit});
    const bool published = co_await std::move(seen);
    EXPECT_TRUE(published) << "the viewer published the quota 900000/" << kLimit;
  });
  EXPECT_TRUE(done(first)) << what(first);
  EXPECT_EQ(failure(too_big), (FileError{K::OverQuota, 1, {}}));
  EXPECT_EQ(failure(no_room), (FileError{K::OverQuota, 1, {}}));
  std::string seen;
  for (const auto& [used, limit] : quotas_) seen += std::to_string(used) + "/" + std::to_string(limit) + " ";
  ASSERT_EQ(quotas_.size(), 2u) << seen;
  EXPECT_GE(quotas_[0].first * 100, kLimit * 80) << "the warning comes once 80 % is used";
  EXPECT_LE(quotas_[0].first, 900'000u);
  EXPECT_EQ(quotas_[0].second, kLimit);
  EXPECT_EQ(quotas_[1], std::pair(std::uint64_t{900'000}, kLimit)) << "the refusal shows what was used";
  EXPECT_EQ(received(), std::set<std::string>{"casi.bin"});
}

// A transfer stopped half-way, from either side, leaves neither the file nor
// its partial file in the download folder.
TEST_F(FileSession, StoppingMidStreamLeavesNoFile) {
  enum class Stop : std::uint8_t { ViewerCancels, ViewerCloses, HostEnds, HostLosesFileRight };
  struct Case {
    const char* name;
    Stop stop;
  };
  const Case cases[] = {
      {"el visor cancela", Stop::ViewerCancels},
      {"el visor cierra la sesión", Stop::ViewerCloses},
      {"el host termina la sesión", Stop::HostEnds},
      {"el host pierde el permiso de archivos", Stop::HostLosesFileRight},
  };
  const auto file = large_file("cortado.bin", 64 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o;
    std::optional<FileProgress> at;
    session(
        lease(),
        [&](ViewerHandle& h, Controls ctl) -> rt::Task<void> {
          auto sending = send(h, file, [&](FileTransfer& t, const FileEvent& e) {
            const auto* p = std::get_if<FileProgress>(&e);
            if (p == nullptr || at) return;
            at = *p;
            switch (c.stop) {
              case Stop::ViewerCancels: t.cancel.cancel(); break;
              case Stop::ViewerCloses: h.close(); break;
              case Stop::HostEnds: ctl.end_host(); break;
              case Stop::HostLosesFileRight: {
                auto view_only = lease();
                view_only.intent = "view";
                ctl.renew_host(std::move(view_only));
                break;
              }
            }
          });
          o = co_await std::move(sending);
        });
    ASSERT_TRUE(at) << "no progress before the end: " << what(o);
    EXPECT_GT(at->sent, 0u);
    EXPECT_LT(at->sent, at->total) << "stopped mid-stream";
    switch (c.stop) {
      case Stop::ViewerCancels: EXPECT_EQ(failure(o), FileError::of(K::Cancelled)) << what(o); break;
      case Stop::HostLosesFileRight: EXPECT_EQ(failure(o), FileError::of(K::Policy)) << what(o); break;
      case Stop::ViewerCloses:
      case Stop::HostEnds:
        EXPECT_FALSE(done(o));
        EXPECT_TRUE(o.closed_without_final || failure(o)) << "the send ends with the session";
        break;
    }
    EXPECT_TRUE(received().empty()) << *received().begin();
  }
}

}  // namespace
}  // namespace varko::core
