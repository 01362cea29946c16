#include "varko/core/background_store.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace varko::core {

namespace {

constexpr const char* kOnlyDeferred = "este almacén sólo contesta en diferido";
constexpr const char* kOnlyReceives = "este almacén sólo recibe";
constexpr const char* kUnavailable = "el almacén de archivos no está disponible";

// Store threads of the process that have not ended yet.
struct ThreadCount {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};
ThreadCount& thread_count() {
  static ThreadCount* count = new ThreadCount;  // outlives every thread
  return *count;
}

}  // namespace

class BackgroundStore::ThreadState {
 public:
  // False when the queue is closed (the store is gone).
  bool push(file_recv::Op op, FilePermit permit) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.emplace_back(std::move(op), std::move(permit));
    cv_.notify_one();
    return true;
  }

  // The next operation, waiting; nothing once closed and drained, or once
  // the stop flag is set.
  std::optional<std::pair<file_recv::Op, FilePermit>> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (stop_ || queue_.empty()) return std::nullopt;
    auto item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }

  // Called once by the store's drop: stop before the next operation.
  void stop() {
    std::deque<std::pair<file_recv::Op, FilePermit>> dropped;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      closed_ = true;
      dropped.swap(queue_);  // their permits go back now
      cv_.notify_one();
    }
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  // The thread's end: nothing queued may hold a permit any longer.
  void close() {
    std::deque<std::pair<file_recv::Op, FilePermit>> dropped;
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<file_recv::Op, FilePermit>> queue_;
  bool closed_ = false;
  bool stop_ = false;
};

namespace file_recv {
namespace {

// The body of the store thread. Operations run strictly in queue order. A
// transfer whose write failed is aborted in the store at once; its chunks
// and end queued behind the failure are dropped until a new Begin or an
// Abort of that id.
void work(BackgroundStore::ThreadState& state, peer::FileStore& store, const BackgroundStore::OnResult& on_result) {
  std::set<peer::Tid> failed;
  while (auto item = state.next()) {
    auto& [op, permit] = *item;
    if (state.stopping()) break;
    std::visit(
        [&](auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, Begin>) {
            failed.erase(o.tid);
            auto r = store.begin_receive(peer::Offer{o.tid, std::move(o.name), o.size});
            if (!r) spdlog::warn("oferta de archivo no admitida por el almacén err={}", r.error().text);
            on_result(Begun{o.tid, std::move(r)});
          } else if constexpr (std::is_same_v<T, WriteChunk>) {
            if (failed.contains(o.tid)) return;
            auto r = store.write(o.tid, o.off, o.data);
            if (!r) {
              spdlog::warn("escritura de archivo err={}", r.error().text);
              failed.insert(o.tid);
              store.abort(o.tid);
              on_result(WriteFailed{o.tid});
            }
          } else if constexpr (std::is_same_v<T, Finish>) {
            if (failed.contains(o.tid)) return;
            auto r = store.finish(o.tid, o.sha256);
            if (!r) spdlog::warn("cierre de archivo err={}", r.error().text);
            on_result(Finished{o.tid, std::move(r)});
          } else {
            failed.erase(o.tid);
            store.abort(o.tid);
          }
        },
        op);
    permit.release();
  }
  state.close();
}

}  // namespace

peer::host::Outputs apply(peer::host::HostSession& session, FileIo io) {
  return std::visit(
      [&](auto& r) -> peer::host::Outputs {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Begun>) {
          return session.on_file_begun(r.tid, std::move(r.result));
        } else if constexpr (std::is_same_v<T, Finished>) {
          return session.on_file_finished(r.tid, std::move(r.result));
        } else {
          return session.on_file_write_failed(r.tid);
        }
      },
      io);
}

}  // namespace file_recv

BackgroundStore::BackgroundStore(std::unique_ptr<peer::FileStore> store, std::shared_ptr<PermitSlot> slot,
                                 OnResult on_result)
    : store_(std::move(store)), slot_(std::move(slot)), on_result_(std::move(on_result)) {}

BackgroundStore::~BackgroundStore() {
  if (thread_) thread_->stop();
}

Result<void, std::string> BackgroundStore::push(file_recv::Op op) {
  FilePermit permit = slot_ ? slot_->take() : FilePermit{};
  if (store_) {
    auto state = std::make_shared<ThreadState>();
    auto& count = thread_count();
    {
      std::lock_guard lock(count.mu);
      ++count.running;
    }
    try {
      std::thread t([state, store = std::move(store_), on_result = std::move(on_result_)]() mutable {
        ::pthread_setname_np(::pthread_self(), "varko-archivos");
        file_recv::work(*state, *store, on_result);
        // The real store goes here, on this thread: its drop deletes the
        // partial files of receptions still running.
        store.reset();
        on_result = nullptr;
        auto& c = thread_count();
        std::lock_guard lock(c.mu);
        --c.running;
        c.cv.notify_all();
      });
      // The thread owns all it uses; its end is counted above, so that a
      // program's stop can wait for it without the session's task joining
      // (and blocking on) a disk operation in progress.
      t.detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(count.mu);
        --count.running;
        count.cv.notify_all();
      }
      store_.reset();
      return err(fmt::format("hilo del almacén de archivos: {}", e.code().message()));
    }
    thread_ = std::move(state);
  }
  if (!thread_) return err(std::string(kUnavailable));
  if (!thread_->push(std::move(op), std::move(permit))) return err(std::string(kUnavailable));
  return {};
}

std::size_t BackgroundStore::running_threads() noexcept {
  auto& c = thread_count();
  std::lock_guard lock(c.mu);
  return c.running;
}

void BackgroundStore::wait_all_stopped() {
  auto& c = thread_count();
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return c.running == 0; });
}

namespace {
template <class T>
Result<T, peer::SinkError> sink_error(std::string text) {
  return err(peer::SinkError{std::move(text)});
}
}  // namespace

Result<peer::ReceiveStart, peer::SinkError> BackgroundStore::begin_receive(const peer::Offer&) {
  return sink_error<peer::ReceiveStart>(kOnlyDeferred);
}

Result<peer::Deferred<peer::ReceiveStart>, peer::SinkError> BackgroundStore::begin_receive_deferred(
    const peer::Offer& offer) {
  auto r = push(file_recv::Begin{offer.tid, offer.name, offer.size});
  if (!r) return sink_error<peer::Deferred<peer::ReceiveStart>>(std::move(r).error());
  return peer::Deferred<peer::ReceiveStart>::pending();
}

Result<void, peer::SinkError> BackgroundStore::write(const peer::Tid& tid, std::uint64_t off, peer::ByteView data) {
  auto r = push(file_recv::WriteChunk{tid, off, peer::Bytes(data.begin(), data.end())});
  if (!r) return err(peer::SinkError{std::move(r).error()});
  return {};
}

Result<bool, peer::SinkError> BackgroundStore::finish(const peer::Tid&, const peer::Sha256&) {
  return sink_error<bool>(kOnlyDeferred);
}

Result<peer::Deferred<bool>, peer::SinkError> BackgroundStore::finish_deferred(const peer::Tid& tid,
                                                                               const peer::Sha256& sha256) {
  auto r = push(file_recv::Finish{tid, sha256});
  if (!r) return sink_error<peer::Deferred<bool>>(std::move(r).error());
  return peer::Deferred<bool>::pending();
}

void BackgroundStore::abort(const peer::Tid& tid) noexcept {
  if (!thread_) return;
  try {
    (void)push(file_recv::Abort{tid});
  } catch (...) {
    // Out of memory while queueing: the store's own drop deletes the file.
  }
}

Result<peer::Bytes, peer::SinkError> BackgroundStore::read(const peer::Tid&, std::uint64_t, std::size_t) {
  return sink_error<peer::Bytes>(kOnlyReceives);
}

Result<peer::Sha256, peer::SinkError> BackgroundStore::sha256(const peer::Tid&) {
  return sink_error<peer::Sha256>(kOnlyReceives);
}

}  // namespace varko::core
