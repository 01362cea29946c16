#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "varko/input/system.hpp"
#include "varko/rt/wait_queue.hpp"

namespace varko::input::system {

// One kind of probe: its last answer and the probe in flight, if any.
template <class T>
struct Probes::Kind {
  Kind(T first, std::function<T()> f) : fn(std::move(f)), last(first) {}
  std::function<T()> fn;
  std::mutex mu;  // over the fields below
  T last;
  bool running = false;
  std::uint64_t rounds = 0;  // probes finished
  rt::WaitQueue finished;
};

namespace {

template <class T>
rt::Task<T> probe(std::shared_ptr<Probes::Kind<T>> k, rt::Clock& clock, rt::Duration limit) {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(k->mu);
    // An earlier probe still stuck: its answer is not waited for again.
    if (k->running) co_return k->last;
    seen = k->rounds;
    k->running = true;
    // On a thread of its own, not on the blocking pool: a probe stuck on a
    // server that never answers cannot be cancelled, and would hold a pool
    // thread and the program's end for as long as the server lives. Such a
    // thread is left to end with the process; it owns all it touches.
    try {
      std::thread([k] {
        pthread_setname_np(pthread_self(), "varko-sondeo");
        T answer = k->fn();
        std::lock_guard done(k->mu);
        k->last = answer;
        k->running = false;
        ++k->rounds;
        k->finished.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      k->running = false;
      co_return k->last;
    }
  }
  auto wait = [](std::shared_ptr<Probes::Kind<T>> kind, std::uint64_t before) -> rt::Task<void> {
    auto* raw = kind.get();
    co_await raw->finished.until(raw->mu, [raw, before] { return raw->rounds != before; });
  };
  (void)co_await rt::with_timeout(clock, limit, wait(k, seen));
  std::lock_guard lock(k->mu);
  co_return k->last;
}

}  // namespace

Probes::Probes(rt::ClockHandle clock, rt::Duration limit, ProbeFns fns)
    : clock_(std::move(clock)),
      limit_(limit),
      control_(std::make_shared<Kind<ControlAccess>>(ControlAccess::Unsupported, std::move(fns.control))),
      screen_(std::make_shared<Kind<bool>>(false, std::move(fns.screen))) {}

rt::Task<ControlAccess> Probes::control() { return probe(control_, *clock_, limit_); }

rt::Task<bool> Probes::screen() { return probe(screen_, *clock_, limit_); }

ControlAccess Probes::last_control() const {
  std::lock_guard lock(control_->mu);
  return control_->last;
}

bool Probes::last_screen() const {
  std::lock_guard lock(screen_->mu);
  return screen_->last;
}

int Probes::in_flight() const {
  int n = 0;
  {
    std::lock_guard lock(control_->mu);
    n += control_->running ? 1 : 0;
  }
  std::lock_guard lock(screen_->mu);
  return n + (screen_->running ? 1 : 0);
}

}  // namespace varko::input::system
