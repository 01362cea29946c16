#include "varko/core/file_send.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sha256.hpp"
#include "varko/base/random.hpp"
#include "varko/peer/frame.hpp"
#include "varko/rt/task_group.hpp"

namespace varko::core {

using Kind = FileError::Kind;

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileError FileError::from_reason(std::string_view reason, std::uint64_t limit_mb) {
  if (reason == "io") return of(Kind::RemoteIo);
  if (reason == "busy") return of(Kind::Busy);
  if (reason == "hash") return of(Kind::HashMismatch);
  if (reason == "quota") return FileError{Kind::OverQuota, limit_mb, {}};
  if (reason == "denied") return of(Kind::Denied);
  if (reason == "policy") return of(Kind::Policy);
  std::string clean;
  for (std::size_t i = 0; i < reason.size(); ++i) {
    const auto b = static_cast<unsigned char>(reason[i]);
    if (b <= 0x1F || b == 0x7F) continue;
    // U+0080..U+009F, encoded as C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < reason.size()) {
      const auto n = static_cast<unsigned char>(reason[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    clean.push_back(reason[i]);
  }
  return remote(std::move(clean));
}

std::string_view FileError::code() const {
  switch (kind) {
    case Kind::LocalRead: return "local";
    case Kind::BadName: return "name";
    case Kind::OverQuota: return "quota";
    case Kind::Denied: return "denied";
    case Kind::Policy: return "policy";
    case Kind::Busy: return "busy";
    case Kind::Cancelled: return "cancelled";
    case Kind::HashMismatch: return "hash";
    case Kind::RemoteIo: return "remote_io";
    case Kind::RemoteClosed: return "remote";
    case Kind::TimedOut: return "timeout";
    case Kind::ConnectionFailed: return "transport";
    case Kind::SessionClosed: return "session";
  }
  return {};
}

std::string text(const FileError& e) {
  switch (e.kind) {
    case Kind::LocalRead: return "no se pudo leer el archivo local";
    case Kind::BadName: return "el nombre del archivo no es válido";
    case Kind::OverQuota: return fmt::format("el archivo supera el límite de {} MB del equipo remoto", e.limit_mb);
    case Kind::Denied: return "el equipo remoto no aceptó el archivo";
    case Kind::Policy: return "la sesión no permite enviar archivos";
    case Kind::Busy: return "el equipo remoto tiene demasiadas transferencias en curso";
    case Kind::Cancelled: return "envío cancelado";
    case Kind::HashMismatch: return "el archivo llegó alterado: la verificación falló";
    case Kind::RemoteIo: return "el equipo remoto no pudo guardar el archivo";
    case Kind::RemoteClosed: return fmt::format("el equipo remoto cerró la transferencia: {}", e.reason);
    case Kind::TimedOut: return "el equipo remoto no respondió a tiempo";
    case Kind::ConnectionFailed: return "fallo de la conexión durante el envío";
    case Kind::SessionClosed: return "la sesión se cerró";
  }
  return {};
}

namespace files {

Result<PreparedSend, FileError> prepare(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !peer::valid_file_name(name)) return err(FileError::of(Kind::BadName));
  // Without O_NONBLOCK, opening a named pipe waits for a writer that may
  // never come; a device may wait too. Only a regular file is sent, and for
  // one the flag changes nothing; it is cleared for the reads anyway.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return err(FileError::of(Kind::LocalRead));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return err(FileError::of(Kind::LocalRead));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return err(FileError::of(Kind::LocalRead));
  peer::Tid tid{};
  if (!random_bytes(tid)) return err(FileError::of(Kind::LocalRead));
  auto [tx, rx] = rt::unbounded<FileEvent>();
  auto flag = rt::watch<bool>(false);
  auto cancel_tx = std::make_shared<rt::WatchSender<bool>>(std::move(flag.tx));
  return PreparedSend{FileTransfer{name, std::move(rx), FileCancel(cancel_tx)},
                      SendJob{std::move(fd), name, static_cast<std::uint64_t>(st.st_size), tid, std::move(tx),
                              std::move(flag.rx)}};
}

Result<std::uint64_t, peer::viewer::ViewerError> admit(const peer::viewer::ViewerSession& session) {
  using peer::viewer::ViewerError;
  if (session.state() != peer::viewer::State::Active) return err(ViewerError{peer::viewer::kNotActive});
  if (!session.negotiated() || !session.negotiated()->has("file")) return err(ViewerError{kFilesNotNegotiated});
  if (!session.rights() || session.rights()->intent == peer::Intent::View) {
    return err(ViewerError{kLeaseForbidsFiles});
  }
  return session.rights()->file_mb;
}

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// One item the stream reader hands over: a message from the host, the text
// of a frame that could not be decoded, or the end of the stream.
struct Undecodable {
  std::string text;
};
struct StreamEnd {};
using HostItem = std::variant<peer::FileMsg, Undecodable, StreamEnd>;

// Reads the host's side of the stream until it ends, fails or sends
// something undecodable; stops as soon as nobody takes its items.
rt::Task<void> read_host(std::shared_ptr<StreamReader> recv, rt::Sender<HostItem> tx) {
  peer::StreamDecoder<peer::FileMsg> decoder;
  std::vector<std::uint8_t> buf(kReadStep);
  for (;;) {
    for (;;) {
      auto m = decoder.next_msg();
      if (!m) {
        (void)tx.try_send(Undecodable{text(m.error())});
        co_return;
      }
      if (!*m) break;
      if (!tx.try_send(std::move(**m))) co_return;
    }
    auto n = co_await recv->read(buf);
    if (!n || *n == 0) {
      (void)tx.try_send(StreamEnd{});
      co_return;
    }
    decoder.push(ByteView(buf.data(), *n));
  }
}

// What the reading side of a send owns; shared with the blocking pool, where
// a read may still run after the send was cancelled.
struct FileReader {
  UniqueFd file;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kChunk);
  Sha256Hasher hasher;

  // Reads exactly `len` bytes at `pos` into the buffer and hashes them.
  bool read_chunk(std::uint64_t pos, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(file.get(), buf.data() + got, len - got, static_cast<off_t>(pos + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    hasher.update(std::span<const std::uint8_t>(buf.data(), len));
    return true;
  }
};

const peer::Tid& tid_of(const peer::FileMsg& m) {
  return std::visit([](const auto& x) -> const peer::Tid& { return x.tid; }, m);
}

class Send {
 public:
  Send(SendContext& ctx, SendJob& job, std::uint64_t limit_mb)
      : ctx_(ctx), job_(job), limit_mb_(limit_mb), reader_(std::make_shared<FileReader>()) {
    reader_->file = std::move(job.file);
  }

  rt::Task<Result<void, FileError>> run() {
    // Quota: a limit of 2^44 MB or more never refuses.
    constexpr std::uint64_t kNoLimitFrom = std::uint64_t{1} << 44;
    if (limit_mb_ != 0 && limit_mb_ < kNoLimitFrom && limit_mb_ * 1'048'576 < job_.size) {
      co_return err(FileError{Kind::OverQuota, limit_mb_, {}});
    }
    if (job_.cancel.borrow()) co_return err(FileError::of(Kind::Cancelled));
    auto opened = co_await ctx_.open();
    if (!opened) co_return err(FileError::of(Kind::ConnectionFailed));
    writer_ = std::move(opened->send);
    std::shared_ptr<StreamReader> recv = std::move(opened->recv);

    auto [tx, rx] = rt::unbounded<HostItem>();
    rx_.emplace(std::move(rx));
    auto ex = co_await asio::this_coro::executor;
    Result<void, FileError> outcome;
    {
      rt::TaskGroup reading(ex);
      reading.spawn(read_host(recv, std::move(tx)));
      outcome = co_await transfer();
      reading.cancel();
      co_await reading.join();
    }
    rx_.reset();

    if (outcome.ok()) {
      (void)co_await writer_->finish();
    } else {
      switch (outcome.error().kind) {
        case Kind::Cancelled: co_await give_up("cancel"); break;
        case Kind::TimedOut: co_await give_up("timeout"); break;
        case Kind::LocalRead: co_await give_up("io"); break;
        default: writer_->reset(0); break;
      }
    }
    co_return outcome;
  }

 private:
  // One message, whole, within the write limit.
  rt::Task<Result<void, FileError>> write(const peer::FileMsg& msg) {
    auto frame = peer::encode_frame(msg);
    if (!frame) co_return err(FileError::of(Kind::ConnectionFailed));
    const Bytes bytes = std::move(*frame);
    auto written = co_await write_frame(bytes);
    co_return written;
  }

  // Awaited calls take no temporaries of class type: each awaitable is made
  // in a statement of its own and then awaited. GCC 12 can destroy such a
  // temporary twice, or too early, when the expression suspends.
  rt::Task<Result<void, FileError>> write_frame(const Bytes& frame) {
    auto op = writer_->write(frame) || ctx_.clock->sleep_for(kWriteLimit);
    auto written = co_await std::move(op);
    if (written.index() != 0 || !std::get<0>(written).ok()) co_return err(FileError::of(Kind::ConnectionFailed));
    co_return Result<void, FileError>{};
  }

  rt::Task<void> give_up(std::string_view reason) {
    const peer::FileMsg close = peer::Close{job_.tid, false, std::string(reason)};
    (void)co_await write(close);
    (void)co_await writer_->finish();
  }

  // Completes once the cancel flag is true; never when nobody can set it.
  rt::Task<void> cancelled() {
    for (;;) {
      if (job_.cancel.borrow()) co_return;
      const bool open = co_await job_.cancel.changed();
      if (!open) {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
      }
    }
  }

  // What the host's item means for this transfer: a message for the caller
  // to judge, or the error it ends the transfer with.
  Result<peer::FileMsg, FileError> host_said(std::optional<HostItem> item) {
    if (!item || std::holds_alternative<StreamEnd>(*item)) return err(FileError::of(Kind::ConnectionFailed));
    if (std::holds_alternative<Undecodable>(*item)) return err(FileError::remote("protocol"));
    auto& msg = std::get<peer::FileMsg>(*item);
    if (tid_of(msg) != job_.tid) return err(FileError::remote("protocol"));
    if (const auto* r = std::get_if<peer::Reject>(&msg)) return err(FileError::from_reason(r->reason, limit_mb_));
    if (const auto* c = std::get_if<peer::Close>(&msg); c && !c->ok) {
      return err(FileError::from_reason(c->reason, limit_mb_));
    }
    return std::move(msg);
  }

  // The host's answer, cancellation or the answer time-out, checked in this
  // order when several are ready.
  rt::Task<Result<peer::FileMsg, FileError>> answer(bool cancel_first) {
    const auto deadline = ctx_.clock->now() + kAnswerLimit;
    if (cancel_first && job_.cancel.borrow()) co_return err(FileError::of(Kind::Cancelled));
    if (auto item = rx_->try_receive()) co_return host_said(std::move(item));
    if (!cancel_first && job_.cancel.borrow()) co_return err(FileError::of(Kind::Cancelled));
    // The send runs on a strand of its own (its task group gives every task
    // one), so the waits it races share that strand. The host's queue is
    // only waited on, never read, inside a race: a read that loses would
    // drop the message it took.
    auto op = cancelled() || rx_->ready() || ctx_.clock->sleep_until(deadline);
    auto won = co_await std::move(op);
    if (won.index() == 0) co_return err(FileError::of(Kind::Cancelled));
    if (won.index() == 2) co_return err(FileError::of(Kind::TimedOut));
    co_return host_said(rx_->try_receive());
  }

  // Writes one chunk while watching the host: anything the host says before
  // the write completes ends the transfer. What it says as the write
  // completes stays queued for the next look (the next chunk, or the wait
  // for the host's answer): a failure the host reports then, such as a
  // disk that refused the data, must not be lost.
  rt::Task<Result<void, FileError>> send_chunk(const Bytes& frame) {
    if (auto item = rx_->try_receive()) co_return interrupted(std::move(item));
    auto op = write_frame(frame) || rx_->ready();
    auto won = co_await std::move(op);
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    co_return interrupted(rx_->try_receive());
  }

  Result<void, FileError> interrupted(std::optional<HostItem> item) {
    auto said = host_said(std::move(item));
    if (!said) return err(std::move(said).error());
    return err(FileError::remote("protocol"));
  }

  // Starts reading (and hashing) the chunk at `at` on the blocking pool; the
  // answer says whether the whole chunk was read. Reads are started one at
  // a time, in file order, so the digest sees the bytes in order. The pool's
  // copy of the reader keeps it alive past a cancelled send.
  rt::OneShotReceiver<bool> read_ahead(std::uint64_t at) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(job_.size - at, kChunk));
    auto [tx, rx] = rt::oneshot<bool>();
    asio::post(ctx_.blocking, [r = reader_, at, len, done = std::move(tx)]() mutable {
      const bool ok = r->read_chunk(at, len);
      (void)std::move(done).send(ok);
    });
    return std::move(rx);
  }

  void progress(std::uint64_t sent, bool always) {
    const auto now = ctx_.clock->now();
    if (!always && last_progress_ && now - *last_progress_ < kProgressEvery) return;
    last_progress_ = now;
    (void)job_.events.try_send(FileProgress{sent, job_.size});
  }

  rt::Task<Result<void, FileError>> transfer() {
    const auto size = job_.size;
    const peer::FileMsg offer = peer::Offer{job_.tid, job_.name, size};
    VARKO_CO_TRY_VOID(co_await write(offer));
    VARKO_CO_TRY(peer::FileMsg first, co_await answer(true));
    const auto* accept = std::get_if<peer::Accept>(&first);
    if (accept == nullptr || accept->off > size) co_return err(FileError::remote("protocol"));
    const std::uint64_t off = accept->off;

    // The file is read (and hashed) on the blocking pool one chunk ahead:
    // once a chunk has been framed, the next read runs while it is written.
    std::uint64_t pos = 0;
    std::optional<rt::OneShotReceiver<bool>> ahead;
    if (size > 0) ahead.emplace(read_ahead(0));
    while (pos < size) {
      if (job_.cancel.borrow()) co_return err(FileError::of(Kind::Cancelled));
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(size - pos, kChunk));
      auto reading = ahead->receive();
      const auto read = co_await std::move(reading);
      ahead.reset();
      if (!read || !*read) co_return err(FileError::of(Kind::LocalRead));
      const std::uint64_t next = pos + len;
      if (pos < off) {
        if (off - pos < len) co_return err(FileError::remote("protocol"));
        if (next < size) ahead.emplace(read_ahead(next));
        pos = next;
        if (pos < off) continue;
      } else {
        peer::Chunk chunk{job_.tid, pos, Bytes(reader_->buf.begin(), reader_->buf.begin() + static_cast<std::ptrdiff_t>(len))};
        auto frame = peer::encode_frame(peer::FileMsg(std::move(chunk)));
        if (!frame) co_return err(FileError::of(Kind::ConnectionFailed));
        const Bytes bytes = std::move(*frame);
        if (next < size) ahead.emplace(read_ahead(next));
        VARKO_CO_TRY_VOID(co_await send_chunk(bytes));
        pos = next;
      }
      progress(pos, false);
    }

    const auto digest = reader_->hasher.finish();
    const peer::FileMsg end = peer::End{job_.tid, digest};
    VARKO_CO_TRY_VOID(co_await write(end));
    progress(size, true);
    VARKO_CO_TRY(peer::FileMsg last, co_await answer(false));
    const auto* close = std::get_if<peer::Close>(&last);
    if (close == nullptr || !close->ok) co_return err(FileError::remote("protocol"));
    co_return Result<void, FileError>{};
  }

  SendContext& ctx_;
  SendJob& job_;
  std::uint64_t limit_mb_;
  std::shared_ptr<FileReader> reader_;
  std::unique_ptr<StreamWriter> writer_;
  std::optional<rt::Receiver<HostItem>> rx_;
  std::optional<rt::Instant> last_progress_;
};

}  // namespace

rt::Task<void> run_send(SendContext ctx, SendJob job, std::uint64_t limit_mb) {
  rt::Sender<FileEvent> events = job.events;
  Send send(ctx, job, limit_mb);
  std::optional<Result<void, FileError>> result;
  try {
    result.emplace(co_await send.run());
  } catch (...) {
    // Stopped from outside (the session ended): the queue closes without a
    // final event, which tells the consumer so.
    events.close();
    throw;
  }
  auto& outcome = *result;
  if (!outcome) spdlog::info("envío de archivo no completado motivo={}", outcome.error().code());
  (void)events.try_send(outcome ? FileEvent{FileDone{}} : FileEvent{FileFailed{std::move(outcome).error()}});
}

}  // namespace files
}  // namespace varko::core
