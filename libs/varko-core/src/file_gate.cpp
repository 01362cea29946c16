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
  auto permit = [state, want] {
    return FilePermit([state, want] {
      std::lock_guard lock(state->mu);
      state->free += want;
      state->waiters.notify_all();
    });
  };
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(state->mu);
    if (state->line.empty() && state->free >= want) {
      state->free -= want;
      co_return permit();
    }
    ticket = state->next_ticket++;
    state->line.push_back(ticket);
  }
  // Leaves the line however the wait ends; whoever is next may go on.
  struct Place {
    State* s;
    std::uint64_t ticket;
    bool served = false;
    ~Place() {
      std::lock_guard lock(s->mu);
      if (!served) std::erase(s->line, ticket);
      s->waiters.notify_all();
    }
  } place{state.get(), ticket};
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto wait = state->waiters.async_wait(ex, state->mu, [s = state.get(), ticket, want] {
      return s->line.front() == ticket && s->free >= want;
    });
    co_await std::move(wait);
    std::lock_guard lock(state->mu);
    if (state->line.front() == ticket && state->free >= want) {
      state->free -= want;
      state->line.pop_front();
      place.served = true;
      break;
    }
  }
  co_return permit();
}

std::size_t FileGate::available() const {
  std::lock_guard lock(state_->mu);
  return state_->free;
}

std::size_t FileGate::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->line.size();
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
