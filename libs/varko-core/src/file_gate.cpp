#include "varko/core/file_gate.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/this_coro.hpp>

namespace varko::core {

FileGate::FileGate(std::size_t budget) : budget_(std::max(budget, kMinBudget)), state_(std::make_shared<State>()) {
  state_->free = budget_;
}

std::uint32_t FileGate::cost(const peer::FileMsg& msg) const {
  std::size_t c = 256;
  if (const auto* chunk = std::get_if<peer::Chunk>(&msg)) c = std::max<std::size_t>(256, chunk->data.size());
  c = std::min(c, budget_);
  return static_cast<std::uint32_t>(std::min<std::size_t>(c, std::numeric_limits<std::uint32_t>::max()));
}

rt::Task<FilePermit> FileGate::acquire(std::uint32_t n) {
  auto state = state_;
  const std::size_t want = std::min<std::size_t>(n, budget_);
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->free >= want) {
        state->free -= want;
        break;
      }
    }
    auto ex = co_await boost::asio::this_coro::executor;
    auto wait = state->waiters.async_wait(ex, state->mu, [s = state.get(), want] { return s->free >= want; });
    co_await std::move(wait);
  }
  co_return FilePermit([state, want] {
    std::lock_guard lock(state->mu);
    state->free += want;
    state->waiters.notify_all();
  });
}

std::size_t FileGate::available() const {
  std::lock_guard lock(state_->mu);
  return state_->free;
}

std::unique_ptr<BackgroundStore> FileGate::store(std::unique_ptr<peer::FileStore> platform,
                                                 BackgroundStore::OnResult on_result) {
  return std::make_unique<BackgroundStore>(std::move(platform), slot_, std::move(on_result));
}

Result<peer::host::Outputs, peer::host::SessionError> FileGate::deliver(FilePermit permit, peer::FileMsg msg,
                                                                      peer::host::HostSession& machine) {
  slot_->put(std::move(permit));
  auto r = machine.on_file(std::move(msg));
  slot_->take().release();
  return r;
}

}  // namespace varko::core
