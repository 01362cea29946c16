// The host's gate for received files: a byte budget that every received file
// message holds from its decoding until the host machine has taken it, or,
// when it queued disk work, until the background store has done that work.
// Readers wait for budget before they deliver, so a viewer that sends faster
// than the disk writes is slowed down by QUIC's flow control.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "varko/base/result.hpp"
#include "varko/core/background_store.hpp"
#include "varko/peer/host.hpp"
#include "varko/peer/msg_file.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/wait_queue.hpp"

namespace varko::core {

class FileGate {
 public:
  static constexpr std::uint64_t kMinBudget = 65536;
  static constexpr std::uint64_t kSessionBudget = 4194304;
  static constexpr std::uint64_t kMinCost = 256;

  // A smaller budget is raised to 64 KiB.
  explicit FileGate(std::uint64_t budget);

  // A chunk costs its data length, at least 256; any other message 256;
  // capped by the budget.
  std::uint64_t cost(const peer::FileMsg& msg) const;
  // Waits until `units` are free and holds them in the permit.
  rt::Task<FilePermit> acquire(std::uint64_t units);
  std::uint64_t available() const;

  // The store the host machine gets: the platform's store run on its own
  // thread, which keeps each queued operation's permit until it is done and
  // reports every deferred answer through `on_result`.
  std::unique_ptr<peer::FileStore> store(std::unique_ptr<peer::FileStore> platform_store,
                                         std::function<void(file_recv::FileIo)> on_result) const;

  // Hands one message to the machine with its permit in the slot; whatever
  // the store did not take is released at once.
  Result<peer::host::Outputs, peer::host::SessionError> deliver(FilePermit permit, peer::FileMsg msg,
                                                                peer::host::HostSession& machine) const;

 private:
  struct Units {
    std::mutex mu;
    std::uint64_t available = 0;
    rt::WaitQueue waiters;
  };
  std::uint64_t budget_;
  std::shared_ptr<Units> units_;
  std::shared_ptr<PermitSlot> slot_ = std::make_shared<PermitSlot>();
};

}  // namespace varko::core
