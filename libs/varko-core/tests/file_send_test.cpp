#include "varko/core/file_send.hpp"

#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include <array>
#include <functional>
#include <vector>

#include <boost/asio/post.hpp>

#include "memory_stream.hpp"
#include "varko/base/files.hpp"
#include "varko/core/disk_store.hpp"
#include "varko/peer/frame.hpp"
#include "varko/rt/task_group.hpp"

namespace varko::core {
namespace {

namespace fsys = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using K = FileError::Kind;
using peer::FileMsg;

peer::Sha256 sha_of(peer::ByteView data) {
  peer::Sha256 out{};
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 16));
  return b;
}

// The host's end of one file stream, speaking frames.
class HostEnd {
 public:
  explicit HostEnd(OpenedStream s) : s_(std::move(s)) {}

  // The viewer's next message; nothing once its side ended (or was reset).
  rt::Task<std::optional<FileMsg>> next() {
    for (;;) {
      auto m = decoder_.next_msg();
      if (!m) co_return std::nullopt;
      if (*m) co_return std::move(**m);
      auto n = co_await s_.recv->read(buf_);
      if (!n) {
        reset_seen_ = true;
        co_return std::nullopt;
      }
      if (*n == 0) co_return std::nullopt;
      decoder_.push(ByteView(buf_.data(), *n));
    }
  }
  rt::Task<void> send(const FileMsg& msg) {
    auto frame = peer::encode_frame(msg);
    EXPECT_TRUE(frame.ok());
    const Bytes bytes = std::move(*frame);
    (void)co_await s_.send->write(bytes);
  }
  rt::Task<void> finish() { (void)co_await s_.send->finish(); }
  bool reset_seen() const { return reset_seen_; }

 private:
  OpenedStream s_;
  peer::StreamDecoder<FileMsg> decoder_;
  std::array<std::uint8_t, 4096> buf_{};
  bool reset_seen_ = false;
};

using HostScript = std::function<rt::Task<void>(HostEnd&)>;

class Sending : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fsys::temp_directory_path() /
            ("varko-send-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(root_);
    fsys::create_directories(root_ / "out");
    ::chmod(root_.c_str(), 0700);
  }
  void TearDown() override { fsys::remove_all(root_); }

  fsys::path local_file(const std::string& name, const Bytes& data) {
    const auto p = root_ / "out" / name;
    EXPECT_TRUE(fs::replace_file(p, data).ok());
    return p;
  }

  files::SendContext context() {
    return files::SendContext{[this]() -> rt::Task<Result<OpenedStream, std::string>> {
                                ++opened_;
                                auto pair = testing::stream_pair();
                                to_host_ = pair.opener_to_acceptor;
                                (void)streams_.tx.try_send(std::move(pair.acceptor));
                                co_return std::move(pair.opener);
                              },
                              clock_, rt_.blocking_executor()};
  }

  // Runs `body` to its end. One that has not ended after kStuck of real
  // time fails the test instead of hanging it (only a fault takes that
  // long); its tasks are cancelled and have unwound when this returns.
  void finish(rt::Task<void> body) {
    const bool ended = rt_.block_on(rt::with_timeout(*rt::system_clock(), kStuck, std::move(body)));
    EXPECT_TRUE(ended) << "the send is stuck";
    if (!ended) {
      const void* context = &static_cast<asio::execution_context&>(rt_.context());
      EXPECT_TRUE(rt::wait_no_tasks_of(context, kStuck)) << "the stuck send did not unwind";
    }
  }

  // Runs the send against the host script (none: no stream is expected)
  // and returns every event, in order, until the queue closed.
  std::vector<FileEvent> run(PreparedSend prepared, std::uint64_t limit, HostScript host,
                             std::function<void()> after_offer_hook = {}) {
    (void)after_offer_hook;
    auto body = [&]() -> rt::Task<void> {
      // Over the runtime, not the caller's strand: the send runs on a
      // strand of its own, beside the host.
      rt::TaskGroup group(rt_.executor());
      group.spawn(files::run_send(context(), std::move(prepared.job), limit));
      if (host) {
        auto stream = co_await streams_.rx.receive();
        if (stream) {
          HostEnd end(std::move(*stream));
          co_await host(end);
        }
      }
      co_await group.join();
    };
    finish(body());
    std::vector<FileEvent> events;
    while (auto e = prepared.transfer.events.try_receive()) events.push_back(std::move(*e));
    return events;
  }

  // A host that stores with a real download store; `corrupt` flips one bit
  // of the first chunk on the way, like a faulty link would.
  HostScript store_host(DiskFileStore& store, bool corrupt = false) {
    return [&store, corrupt](HostEnd& h) -> rt::Task<void> {
      bool first = true;
      while (auto m = co_await h.next()) {
        if (auto* o = std::get_if<peer::Offer>(&*m)) {
          auto r = store.begin_receive(*o);
          if (r && r->kind == peer::ReceiveStart::Kind::AcceptFrom) {
            {
              const FileMsg reply = peer::Accept{o->tid, 0};
              co_await h.send(reply);
            }
          } else {
            {
              const FileMsg reply = peer::Reject{o->tid, r ? "denied" : "io"};
              co_await h.send(reply);
            }
          }
        } else if (auto* c = std::get_if<peer::Chunk>(&*m)) {
          if (corrupt && first) c->data[0] ^= 1;
          first = false;
          if (!store.write(c->tid, c->off, c->data)) {
            const FileMsg reply = peer::Close{c->tid, false, "io"};
            co_await h.send(reply);
          }
        } else if (auto* e = std::get_if<peer::End>(&*m)) {
          auto ok = store.finish(e->tid, e->sha256);
          {
            const FileMsg reply = peer::Close{e->tid, ok && *ok, ok && *ok ? "" : "hash"};
            co_await h.send(reply);
          }
        }
      }
      co_await h.finish();
    };
  }

  // The host's next message while the clock runs for a send that waits on
  // it: whenever the send sleeps on the clock, the clock moves to the
  // earliest deadline, until the send speaks again or ends its stream.
  // Whether a sleeper is the one the host waits for does not matter (a
  // write's time limit may still be listed just after the write): the clock
  // keeps going until the message is there.
  rt::Task<std::optional<FileMsg>> next_as_time_passes(HostEnd& h) {
    rt::TaskGroup time(rt_.executor());
    time.spawn(run_clock());
    auto m = co_await h.next();
    time.cancel();
    co_await time.join();
    co_return m;
  }

  rt::Task<void> run_clock() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      const auto now = clock_->now();
      const auto next = clock_->next_deadline();
      if (clock_->sleepers() > 0 && next && *next > now) clock_->advance(*next - now);
      auto yield = asio::post(ex, asio::use_awaitable);
      co_await std::move(yield);
    }
  }

  static std::optional<FileError> failure(const std::vector<FileEvent>& events) {
    if (events.empty()) return std::nullopt;
    if (auto* f = std::get_if<FileFailed>(&events.back())) return f->error;
    return std::nullopt;
  }
  static bool done(const std::vector<FileEvent>& events) {
    return !events.empty() && std::holds_alternative<FileDone>(events.back());
  }

  static constexpr auto kStuck = std::chrono::seconds(60);
  rt::Runtime rt_{2, 1};
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  rt::Channel<OpenedStream> streams_ = rt::unbounded<OpenedStream>();
  std::shared_ptr<testing::PipeState> to_host_;
  int opened_ = 0;
  fsys::path root_;
};

TEST_F(Sending, FilesOfEverySizeArriveWhole) {
  const std::array<std::size_t, 5> sizes{0, 1, 65536, 3 * 65536 + 5, 8 * 1024 * 1024 + 3};
  DiskFileStore store(DiskStoreConfig{root_ / "in", 1 << 30, 0});
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto data = pattern(size);
    const std::string name = "archivo-" + std::to_string(size) + ".bin";
    auto prepared = files::prepare(local_file(name, data));
    ASSERT_TRUE(prepared.ok());
    EXPECT_EQ(prepared->transfer.name, name);
    EXPECT_EQ(prepared->job.size, size);
    auto events = run(std::move(*prepared), 0, store_host(store));
    ASSERT_TRUE(done(events)) << (failure(events) ? text(*failure(events)) : "");
    // The clock stands still: the first progress event and the final one.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], FileEvent(FileProgress{size, size}));
    if (size > 0) {
      EXPECT_EQ(events.size(), 3u);
      EXPECT_EQ(events[0], FileEvent(FileProgress{std::min<std::uint64_t>(size, 65536), size}));
    }
    EXPECT_EQ(*fs::read_file(root_ / "in" / name, 1 << 30), data);
    EXPECT_TRUE(to_host_->finished);
    EXPECT_FALSE(to_host_->reset);
  }
}

TEST_F(Sending, AChunkAlteredOnTheWayFailsWithHashAndLeavesNoFile) {
  DiskFileStore store(DiskStoreConfig{root_ / "in", 1 << 30, 0});
  auto prepared = files::prepare(local_file("a.bin", pattern(200'000)));
  auto events = run(std::move(*prepared), 0, store_host(store, true));
  ASSERT_TRUE(failure(events));
  EXPECT_EQ(failure(events)->kind, K::HashMismatch);
  EXPECT_EQ(failure(events)->code(), "hash");
  EXPECT_TRUE(fsys::is_empty(root_ / "in"));
  EXPECT_TRUE(to_host_->reset);
}

TEST_F(Sending, TheHostsOffsetDecidesWhatIsSent) {
  const auto data = pattern(3 * 65536 + 10);
  struct Row {
    const char* what;
    std::uint64_t off;
    std::optional<std::uint64_t> first_chunk;  // none: no chunk at all
    std::optional<FileError> error;
  };
  const std::array rows{
      Row{"from the start", 0, 0, std::nullopt},
      Row{"on a chunk boundary", 65536, 65536, std::nullopt},
      Row{"everything held", data.size(), std::nullopt, std::nullopt},
      Row{"inside a chunk", 1000, std::nullopt, FileError::remote("protocol")},
      Row{"beyond the size", data.size() + 1, std::nullopt, FileError::remote("protocol")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::optional<std::uint64_t> first;
    std::optional<peer::Sha256> digest;
    auto host = [&](HostEnd& h) -> rt::Task<void> {
      while (auto m = co_await h.next()) {
        if (auto* o = std::get_if<peer::Offer>(&*m)) {
          const FileMsg reply = peer::Accept{o->tid, row.off};
          co_await h.send(reply);
        }
        if (auto* c = std::get_if<peer::Chunk>(&*m); c && !first) first = c->off;
        if (auto* e = std::get_if<peer::End>(&*m)) {
          digest = e->sha256;
          {
            const FileMsg reply = peer::Close{e->tid, true, ""};
            co_await h.send(reply);
          }
        }
      }
    };
    auto events = run(std::move(*files::prepare(local_file("r.bin", data))), 0, host);
    EXPECT_EQ(first, row.first_chunk);
    if (row.error) {
      EXPECT_EQ(failure(events), row.error);
      EXPECT_TRUE(to_host_->reset);
    } else {
      EXPECT_TRUE(done(events));
      EXPECT_EQ(digest, sha_of(data));  // every byte hashed, also the skipped ones
    }
  }
}

TEST_F(Sending, HostRefusalsAndStrayAnswers) {
  struct Row {
    const char* what;
    std::function<FileMsg(const peer::Tid&)> answer;
    FileError want;
  };
  peer::Tid other{};
  other.fill(0xEE);
  const std::array rows{
      Row{"busy", [](const peer::Tid& t) { return FileMsg(peer::Reject{t, "busy"}); }, FileError::of(K::Busy)},
      Row{"quota", [](const peer::Tid& t) { return FileMsg(peer::Reject{t, "quota"}); }, FileError{K::OverQuota, 7, {}}},
      Row{"failed close", [](const peer::Tid& t) { return FileMsg(peer::Close{t, false, "io"}); }, FileError::of(K::RemoteIo)},
      Row{"unknown reason without its line feed",
          [](const peer::Tid& t) { return FileMsg(peer::Reject{t, "disco\nroto"}); }, FileError::remote("discoroto")},
      Row{"another transfer", [other](const peer::Tid&) { return FileMsg(peer::Accept{other, 0}); },
          FileError::remote("protocol")},
      Row{"an end instead of an answer", [](const peer::Tid& t) { return FileMsg(peer::End{t, {}}); },
          FileError::remote("protocol")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto host = [&](HostEnd& h) -> rt::Task<void> {
      auto m = co_await h.next();
      {
        const FileMsg reply = row.answer(std::get<peer::Offer>(*m).tid);
        co_await h.send(reply);
      }
      while (co_await h.next()) {
      }
    };
    auto events = run(std::move(*files::prepare(local_file("x", pattern(10)))), 7, host);
    EXPECT_EQ(failure(events), row.want);
    EXPECT_TRUE(to_host_->reset);
  }
  EXPECT_EQ(text(FileError::remote("discoroto")), "el equipo remoto cerró la transferencia: discoroto");
}

TEST_F(Sending, TheHostsLimitIsCheckedBeforeAnyStreamOpens) {
  DiskFileStore store(DiskStoreConfig{root_ / "in", 1 << 30, 0});
  auto fits = run(std::move(*files::prepare(local_file("fits", pattern(1'048'576)))), 1, store_host(store));
  EXPECT_TRUE(done(fits));
  EXPECT_EQ(opened_, 1);
  auto over = run(std::move(*files::prepare(local_file("over", pattern(1'048'577)))), 1, nullptr);
  EXPECT_EQ(failure(over), (FileError{K::OverQuota, 1, {}}));
  EXPECT_EQ(over.size(), 1u);
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(text(*failure(over)), "el archivo supera el límite de 1 MB del equipo remoto");
}

TEST_F(Sending, CancellingBeforeTheStreamOpensSendsNothing) {
  auto prepared = files::prepare(local_file("c", pattern(10)));
  prepared->transfer.cancel.cancel();
  auto cancel = prepared->transfer.cancel;
  auto events = run(std::move(*prepared), 0, nullptr);
  EXPECT_EQ(failure(events), FileError::of(K::Cancelled));
  EXPECT_EQ(opened_, 0);
  cancel.cancel();  // after the end: nothing happens
}

TEST_F(Sending, CancellingMidStreamTellsTheHostAndEndsTheStream) {
  auto prepared = files::prepare(local_file("big", pattern(40 * 65536)));
  auto cancel = prepared->transfer.cancel;
  std::optional<std::string> reason;
  int chunks = 0;
  auto host = [&](HostEnd& h) -> rt::Task<void> {
    while (auto m = co_await h.next()) {
      if (auto* o = std::get_if<peer::Offer>(&*m)) {
        const FileMsg reply = peer::Accept{o->tid, 0};
        co_await h.send(reply);
      }
      if (std::holds_alternative<peer::Chunk>(*m) && ++chunks == 2) cancel.cancel();
      if (auto* c = std::get_if<peer::Close>(&*m)) reason = c->reason;
    }
    EXPECT_FALSE(h.reset_seen());
  };
  auto events = run(std::move(*prepared), 0, host);
  EXPECT_EQ(failure(events), FileError::of(K::Cancelled));
  EXPECT_EQ(reason, "cancel");
  EXPECT_LT(chunks, 40);
  EXPECT_TRUE(to_host_->finished);
}

TEST_F(Sending, CancellingWhileWaitingForTheAnswer) {
  auto prepared = files::prepare(local_file("w", pattern(10)));
  auto cancel = prepared->transfer.cancel;
  std::optional<std::string> reason;
  auto host = [&](HostEnd& h) -> rt::Task<void> {
    (void)co_await h.next();
    cancel.cancel();
    while (auto m = co_await h.next()) {
      if (auto* c = std::get_if<peer::Close>(&*m)) reason = c->reason;
    }
  };
  EXPECT_EQ(failure(run(std::move(*prepared), 0, host)), FileError::of(K::Cancelled));
  EXPECT_EQ(reason, "cancel");
}

TEST_F(Sending, AHostThatNeverAnswersTimesOut) {
  for (bool at_end : {false, true}) {
    SCOPED_TRACE(at_end ? "after the end" : "after the offer");
    std::optional<FileMsg> said;
    bool ended = false;
    auto host = [&](HostEnd& h) -> rt::Task<void> {
      auto offer = co_await h.next();
      if (at_end) {
        {
          const FileMsg reply = peer::Accept{std::get<peer::Offer>(*offer).tid, 0};
          co_await h.send(reply);
        }
        while (auto m = co_await h.next()) {
          if (std::holds_alternative<peer::End>(*m)) break;
        }
      }
      // No answer: what the send says next, once its time has run out.
      said = co_await next_as_time_passes(h);
      auto after = co_await h.next();
      ended = !after;
    };
    auto events = run(std::move(*files::prepare(local_file("t", pattern(100)))), 0, host);
    EXPECT_EQ(failure(events), FileError::of(K::TimedOut));
    ASSERT_TRUE(said);
    const auto* close = std::get_if<peer::Close>(&*said);
    ASSERT_NE(close, nullptr);
    EXPECT_FALSE(close->ok);
    EXPECT_EQ(close->reason, "timeout");
    EXPECT_TRUE(ended) << "the close is the send's last word";
    EXPECT_TRUE(to_host_->finished);
  }
}

TEST_F(Sending, AHostStreamThatEndsFailsTheSend) {
  auto host = [&](HostEnd& h) -> rt::Task<void> {
    (void)co_await h.next();
    co_await h.finish();
    while (co_await h.next()) {
    }
  };
  EXPECT_EQ(failure(run(std::move(*files::prepare(local_file("e", pattern(10)))), 0, host)),
            FileError::of(K::ConnectionFailed));
}

TEST_F(Sending, EndingTheSessionStopsTheSendWithoutAFinalEvent) {
  auto prepared = files::prepare(local_file("s", pattern(10)));
  auto events_rx = std::move(prepared->transfer.events);
  auto body = [&]() -> rt::Task<void> {
    rt::TaskGroup group(rt_.executor());
    group.spawn(files::run_send(context(), std::move(prepared->job), 0));
    auto stream = co_await streams_.rx.receive();
    HostEnd h(std::move(*stream));
    (void)co_await h.next();  // the offer, then the session ends
    group.cancel();
    co_await group.join();
    EXPECT_EQ(group.running(), 0u);
  };
  finish(body());
  EXPECT_EQ(events_rx.try_receive(), std::nullopt);
  const auto last = rt_.block_on(rt::with_timeout(*rt::system_clock(), kStuck, events_rx.receive()));
  ASSERT_TRUE(last) << "the events did not close";
  EXPECT_EQ(*last, std::nullopt);  // closed, no final event
}

TEST(PrepareSend, LocalProblemsAreFoundBeforeAnythingRemote) {
  const auto dir = fsys::temp_directory_path() / ("varko-prep-" + std::to_string(::getpid()));
  fsys::create_directories(dir / "carpeta");
  EXPECT_EQ(files::prepare(dir / "falta.txt").error(), FileError::of(K::LocalRead));
  EXPECT_EQ(files::prepare(dir / "carpeta").error(), FileError::of(K::LocalRead));
  EXPECT_EQ(files::prepare(fsys::path("/dev/null")).error(), FileError::of(K::LocalRead));
  EXPECT_EQ(files::prepare(dir / "").error(), FileError::of(K::BadName));
  EXPECT_EQ(files::prepare(dir / "bad\x01name").error(), FileError::of(K::BadName));
  EXPECT_EQ(files::prepare(dir / std::string(256, 'n')).error(), FileError::of(K::BadName));
  ASSERT_TRUE(fs::replace_file(dir / "bien.txt", Bytes{1, 2}).ok());
  auto a = files::prepare(dir / "bien.txt");
  auto b = files::prepare(dir / "bien.txt");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->job.tid, b->job.tid);
  // The file is read with ordinary blocking reads, and no child inherits it.
  EXPECT_EQ(::fcntl(a->job.file.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(a->job.file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  fsys::remove_all(dir);
}

// A named pipe nobody writes to and a socket are refused at once: opening the
// pipe does not wait for a writer.
TEST(PrepareSend, APipeOrASocketIsRefusedWithoutWaiting) {
  const auto dir = fsys::temp_directory_path() / ("varko-prep-fifo-" + std::to_string(::getpid()));
  fsys::create_directories(dir);
  const auto fifo = dir / "tubo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto sock_path = dir / "enchufe";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const auto& path : {fifo, sock_path}) {
    auto answer = std::async(std::launch::async, [path] { return files::prepare(path); });
    if (answer.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << path << ": the open waits for a writer";
      const int unblock = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (unblock >= 0) ::close(unblock);
    }
    auto prepared = answer.get();
    ASSERT_FALSE(prepared.ok()) << path;
    EXPECT_EQ(prepared.error(), FileError::of(K::LocalRead)) << path;
  }
  ::close(sock);
  fsys::remove_all(dir);
}

TEST(FileErrorCodes, ReasonsAndCodes) {
  struct Row {
    const char* reason;
    K kind;
    const char* code;
  };
  const std::array rows{Row{"io", K::RemoteIo, "remote_io"},   Row{"busy", K::Busy, "busy"},
                        Row{"hash", K::HashMismatch, "hash"},  Row{"quota", K::OverQuota, "quota"},
                        Row{"denied", K::Denied, "denied"},    Row{"policy", K::Policy, "policy"},
                        Row{"Busy", K::RemoteClosed, "remote"}, Row{"gone", K::RemoteClosed, "remote"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto e = FileError::from_reason(row.reason, 5);
    EXPECT_EQ(e.kind, row.kind);
    EXPECT_EQ(e.code(), row.code);
  }
  EXPECT_EQ(FileError::from_reason("quota", 5).limit_mb, 5u);
  EXPECT_EQ(FileError::from_reason("a\tb\x7f" "c\u0085d", 0).reason, "abcd");
  EXPECT_EQ(FileError::from_reason("año", 0).reason, "año");
}

TEST(AdmitSend, OnlyAnActiveSessionWithFilesAgreedAndAllowed) {
  using namespace peer;
  using namespace peer::viewer;
  auto host_hello = [](bool files) {
    auto caps = own_caps(Role::Host, true);
    if (!files) std::erase(caps, std::string("file"));
    return Hello::create(Role::Host, caps, "host");
  };
  auto active = [&](Intent intent, bool files) {
    auto v = ViewerSession::create("viewer").first;
    v.on_control(host_hello(files));
    v.on_control(Ready{intent, false, 25, true, {Monitor{1, 0, 0, 800, 600, 100, true}}});
    return v;
  };
  EXPECT_EQ(files::admit(ViewerSession::create("viewer").first).error().what, "sesión no activa");
  EXPECT_EQ(files::admit(active(Intent::View, true)).error().what, "el lease no permite archivos");
  EXPECT_EQ(files::admit(active(Intent::Control, false)).error().what, "archivos no negociados");
  EXPECT_EQ(*files::admit(active(Intent::Control, true)), 25u);
  EXPECT_EQ(*files::admit(active(Intent::File, true)), 25u);
}

}  // namespace
}  // namespace varko::core
