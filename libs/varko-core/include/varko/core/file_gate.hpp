// The host's budget of received file data in flight. Each file message a
// stream reader decodes takes its cost in permits before it goes to the
// session loop, and holds them until it has been handed to the state
// machine or, when the machine queued disk work for it, until the store
// thread has done that work. While the budget is spent the readers stop
// reading, and the transport's flow control slows the viewer down.
//
// Readers are served in the order they asked: one that waits for a whole
// chunk's worth is not overtaken by others asking for less, so no file
// stream of the session can be starved by the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "varko/core/background_store.hpp"
#include "varko/peer/host.hpp"
#include "varko/peer/msg_file.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/wait_queue.hpp"

namespace varko::core {

class FileGate {
 public:
  static constexpr std::size_t kSessionBudget = 4 * 1024 * 1024;
  static constexpr std::size_t kMinBudget = 65536;

  // The larger of `budget` and 64 KiB permits.
  explicit FileGate(std::size_t budget);
  FileGate(const FileGate&) = delete;
  FileGate& operator=(const FileGate&) = delete;

  std::size_t budget() const noexcept { return budget_; }
  // A chunk costs its data length, at least 256; any other message 256;
  // never more than the budget.
  std::uint32_t cost(const peer::FileMsg& msg) const;

  // Waits until `n` permits (at most the budget) are free and every earlier
  // waiter has been served, and takes them. A cancelled wait leaves its place.
  rt::Task<FilePermit> acquire(std::uint32_t n);
  // Permits free now.
  std::size_t available() const;
  // Readers waiting for permits now.
  std::size_t waiting() const;

  // The store the state machine gets: the platform's store behind a thread
  // of its own, whose answers go to `on_result`.
  std::unique_ptr<BackgroundStore> store(std::unique_ptr<peer::FileStore> platform, BackgroundStore::OnResult on_result);

  // Hands one message to the machine with its permit: an operation the
  // machine queues on the store takes the permit along; otherwise it is given
  // back when the call returns.
  Result<peer::host::Outputs, peer::host::SessionError> deliver(FilePermit permit, peer::FileMsg msg,
                                                               peer::host::HostSession& machine);

 private:
  struct State {
    std::mutex mu;
    std::size_t free = 0;
    std::deque<std::uint64_t> line;  // tickets of the waiting readers, first come first
    std::uint64_t next_ticket = 0;
    rt::WaitQueue waiters;
  };
  std::size_t budget_;
  std::shared_ptr<State> state_;
  std::shared_ptr<PermitSlot> slot_ = std::make_shared<PermitSlot>();
};

}  // namespace varko::core
