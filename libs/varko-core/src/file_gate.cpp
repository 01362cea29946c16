#include "varko/core/file_gate.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

namespace varko::core {

FileGate::FileGate(std::uint64_t budget) : budget_(std::max(budget, kMinBudget)), units_(std::make_shared<Units>()) {
  units_->available = budget_;
}

std::uint64_t FileGate::cost(const peer::FileMsg& msg) const {
  std::uint64_t c = kMinCost;
  if (const auto* chunk = std::get_if<peer::Chunk>(&msg)) c = std::max<std::uint64_t>(chunk->data.size(), kMinCost);
  return std::min<std::uint64_t>({c, budget_, 4294967295ULL});
}

rt::Task<FilePermit> FileGate::acquire(std::uint64_t units) {
  auto u = units_;
  for (;;) {
    {
      std::lock_guard lock(u->mu);
      if (u->available >= units) {
        u->available -= units;
        break;
      }
    }
    co_await u->waiters.async_wait(co_await boost::asio::this_coro::executor, u->mu,
                                   [raw = u.get(), units] { return raw->available >= units; });
  }
  co_return FilePermit([u, units] {
    std::lock_guard lock(u->mu);
    u->available += units;
    u->waiters.notify_all();
  });
}

std::uint64_t FileGate::available() const {
  std::lock_guard lock(units_->mu);
  return units_->available;
}

std::unique_ptr<peer::FileStore> FileGate::store(std::unique_ptr<peer::FileStore> platform_store,
                                                 std::function<void(file_recv::FileIo)> on_result) const {
  return std::make_unique<BackgroundStore>(std::move(platform_store), slot_, std::move(on_result));
}

Result<peer::host::Outputs, peer::host::SessionError> FileGate::deliver(FilePermit permit, peer::FileMsg msg,
                                                                        peer::host::HostSession& machine) const {
  slot_->put(std::move(permit));
  auto r = machine.on_file(std::move(msg));
  { FilePermit left = slot_->take(); }
  return r;
}

}  // namespace varko::core
