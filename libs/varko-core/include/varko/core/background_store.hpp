// The host's file store as the session sees it: every disk operation of a
// hosted session's file transfers is queued to one thread of its own,
// "varko-archivos", which runs the real store (the download store, or any
// other FileStore) and reports each answer back to the session's loop. The
// session's task never waits on the disk.
//
// Memory: the operation queue has no bound of its own. What bounds it is the
// session's budget of file data in flight: each queued chunk carries the
// permit of the bytes it holds (a FilePermit, handed over through the
// PermitSlot shared with the session's file gate) until the thread has
// written it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "varko/base/result.hpp"
#include "varko/peer/host.hpp"
#include "varko/peer/sinks.hpp"

namespace varko::core {

// An owned share of the session's file-data budget. Destroying it, or
// release(), gives the share back, once.
class FilePermit {
 public:
  FilePermit() = default;
  explicit FilePermit(std::function<void()> release) : release_(std::move(release)) {}
  FilePermit(const FilePermit&) = delete;
  FilePermit& operator=(const FilePermit&) = delete;
  FilePermit(FilePermit&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  FilePermit& operator=(FilePermit&& other) noexcept {
    if (this != &other) {
      release();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ~FilePermit() { release(); }

  void release() noexcept {
    if (auto f = std::exchange(release_, nullptr)) f();
  }
  explicit operator bool() const noexcept { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

// Where the permit of the message being delivered to the session waits for
// the store operation that the message causes. The mutex is held only to put
// or take the permit.
class PermitSlot {
 public:
  // Puts the permit in; a permit still left there is released.
  void put(FilePermit permit) {
    FilePermit old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(permit_, std::move(permit));
    }
  }
  // Takes out what is there (possibly nothing).
  FilePermit take() {
    std::lock_guard lock(mu_);
    return std::exchange(permit_, FilePermit{});
  }

 private:
  std::mutex mu_;
  FilePermit permit_;
};

namespace file_recv {

// The operations queued to the store thread, in the order the session issued them.
struct Begin {
  peer::Tid tid{};
  std::string name;
  std::uint64_t size = 0;
};
struct WriteChunk {
  peer::Tid tid{};
  std::uint64_t off = 0;
  peer::Bytes data;
};
struct Finish {
  peer::Tid tid{};
  peer::Sha256 sha256{};
};
struct Abort {
  peer::Tid tid{};
};
using Op = std::variant<Begin, WriteChunk, Finish, Abort>;

// The answers the store thread sends back to the session's loop.
struct Begun {
  peer::Tid tid{};
  Result<peer::ReceiveStart, peer::SinkError> result = peer::ReceiveStart::refused();
};
struct Finished {
  peer::Tid tid{};
  Result<bool, peer::SinkError> result = false;
};
struct WriteFailed {
  peer::Tid tid{};
};
using FileIo = std::variant<Begun, Finished, WriteFailed>;

// Hands one answer of the store thread to the session.
peer::host::Outputs apply(peer::host::HostSession& session, FileIo io);

}  // namespace file_recv

class BackgroundStore final : public peer::FileStore {
 public:
  // Called on the store thread with each answer; it must not block (the
  // session driver sends the answer into its loop's queue, dropping it when
  // the loop is gone).
  using OnResult = std::function<void(file_recv::FileIo)>;

  // The state of the store thread, shared with whoever wants to know when it
  // has let go of the real store (the store's drop removes its partial files).
  class ThreadState;

  // Nothing starts until the first operation.
  BackgroundStore(std::unique_ptr<peer::FileStore> store, std::shared_ptr<PermitSlot> slot, OnResult on_result);
  BackgroundStore(const BackgroundStore&) = delete;
  BackgroundStore& operator=(const BackgroundStore&) = delete;
  // Tells the thread to stop before its next operation and returns at once:
  // the thread finishes the operation in hand (a disk write, never a wait on
  // the network), drops the queued ones with their permits, drops the real
  // store and ends. A session's task may drop the store without blocking.
  ~BackgroundStore() override;

  Result<peer::ReceiveStart, peer::SinkError> begin_receive(const peer::Offer& offer) override;
  Result<peer::Deferred<peer::ReceiveStart>, peer::SinkError> begin_receive_deferred(const peer::Offer& offer) override;
  Result<void, peer::SinkError> write(const peer::Tid& tid, std::uint64_t off, peer::ByteView data) override;
  Result<bool, peer::SinkError> finish(const peer::Tid& tid, const peer::Sha256& sha256) override;
  Result<peer::Deferred<bool>, peer::SinkError> finish_deferred(const peer::Tid& tid,
                                                                const peer::Sha256& sha256) override;
  void abort(const peer::Tid& tid) noexcept override;
  Result<peer::Bytes, peer::SinkError> read(const peer::Tid& tid, std::uint64_t off, std::size_t max) override;
  Result<peer::Sha256, peer::SinkError> sha256(const peer::Tid& tid) override;

  // Queues one operation with the permit found in the slot; the error text
  // when the thread cannot be started or is gone.
  Result<void, std::string> push(file_recv::Op op);

  // Whether the store thread has been started.
  bool started() const noexcept { return thread_ != nullptr; }

  // Store threads of the whole process that have not yet ended, for tests
  // and for an orderly stop of the program.
  static std::size_t running_threads() noexcept;
  // Blocks the calling thread (never a runtime thread) until no store thread
  // is left.
  static void wait_all_stopped();

 private:
  std::unique_ptr<peer::FileStore> store_;  // until moved into the thread
  std::shared_ptr<PermitSlot> slot_;
  OnResult on_result_;
  std::shared_ptr<ThreadState> thread_;  // the queue and the stop flag, once started
};

}  // namespace varko::core
