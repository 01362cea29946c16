#include "varko/rt/loop_bridge.hpp"

namespace varko::rt {

void LoopBridge::submit(std::function<void()> f) {
  bool wake = false;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    if (!finished_) {
      calls_.push_back(std::move(f));
      queued = true;
      wake = !std::exchange(woken_, true);
    }
  }
  if (queued) {
    if (wake) wake_();
    return;
  }
  // The loop has finished: nobody else runs calls any more.
  f();
}

void LoopBridge::drain() {
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard lock(mu_);
      if (calls_.empty()) {
        woken_ = false;
        return;
      }
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    call();
  }
}

void LoopBridge::finish() {
  for (;;) {
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      if (calls_.empty()) return;
      left.swap(calls_);
    }
    for (auto& call : left) call();
  }
}

bool LoopBridge::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

std::size_t LoopBridge::queued() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

}  // namespace varko::rt
