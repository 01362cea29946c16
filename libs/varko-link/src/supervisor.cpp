#include "varko/link/supervisor.hpp"

#include <pthread.h>

namespace varko::link {
namespace {

class ChildProc final : public Proc {
 public:
  explicit ChildProc(capture::Child child) : child_(std::move(child)) {}
  void kill() noexcept override { child_.kill(); }
  bool wait_exit(Duration limit) noexcept override { return child_.wait_exit(limit); }
  // The Child's destructor kills what still runs and reaps it: no zombie.

 private:
  capture::Child child_;
};

}  // namespace

Result<Launched, std::string> ChildLauncher::launch() {
  std::vector<std::string> args{"helper"};
  args.insert(args.end(), args_.begin(), args_.end());
  VARKO_TRY(capture::Child child, capture::Child::spawn(exe_, args));
  Fd in = child.take_stdin();
  Fd out = child.take_stdout();
  if (!in || !out) return err(std::string("el ayudante nació sin tuberías"));
  return Launched{std::make_unique<FdReader>(std::move(out)), std::make_unique<FdWriter>(std::move(in)),
                  std::make_unique<ChildProc>(std::move(child))};
}

Duration Backoff::next(Duration current, Duration ran) const {
  if (ran >= short_run) return start;
  return std::min(current * 2, max);
}

struct Supervisor::Shared {
  std::shared_ptr<Hub> hub;
  std::unique_ptr<Launcher> launcher;
  LogFn log;
  std::shared_ptr<Clock> clock;
  SupervisorTimings t;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::shared_ptr<Proc> proc;  // the running helper, until the thread has reaped it

  void say(const std::string& line) const {
    if (log && *log) (*log)(line);
  }

  void run() {
    Duration delay = t.backoff.start;
    std::string reason;
    while (!stop) {
      auto launched = launcher->launch();
      if (launched) {
        std::shared_ptr<Proc> old;
        bool stopping = false;
        {
          std::lock_guard lock(mu);
          old = std::exchange(proc, std::shared_ptr<Proc>(std::move(launched->proc)));
          stopping = stop;
        }
        old.reset();
        if (stopping) {
          // shutdown came while this helper was being started and may not
          // have seen it: it is not served, only ended.
          std::shared_ptr<Proc> p;
          {
            std::lock_guard lock(mu);
            p = std::move(proc);
          }
          break;
        }
        const Instant started = clock->now();
        say("ayudante lanzado");
        auto ended = hub->attach(std::move(launched->out), std::move(launched->in));
        say(ended ? std::string("ayudante terminó") : "ayudante terminó error=" + text(ended.error()));
        std::shared_ptr<Proc> p;
        {
          std::lock_guard lock(mu);
          p = std::move(proc);
        }
        // Waited for outside the lock, so that shutdown is never held up.
        if (p && !p->wait_exit(clock->real(t.reap_wait))) {
          p->kill();
          p->wait_exit(clock->real(t.reap_wait));
        }
        p.reset();  // reaps it
        delay = t.backoff.next(delay, clock->now() - started);
        reason.clear();
      } else {
        if (launched.error() != reason) {
          say("ayudante no_lanzado motivo=" + launched.error());
          reason = launched.error();
        }
        delay = t.backoff.start;
      }
      const Instant deadline = clock->now() + delay;
      for (;;) {
        if (stop) break;
        const Duration left = deadline - clock->now();
        if (left <= Duration::zero()) break;
        clock->sleep_for(std::min(left, t.stop_check));
      }
    }
  }
};

Supervisor::Supervisor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
Supervisor::Supervisor(Supervisor&&) noexcept = default;

Supervisor::~Supervisor() { shutdown(); }

Supervisor Supervisor::start(std::shared_ptr<Hub> hub, std::unique_ptr<Launcher> launcher, LogFn log,
                             std::shared_ptr<Clock> clock, SupervisorTimings timings) {
  auto shared = std::make_shared<Shared>();
  shared->hub = std::move(hub);
  shared->launcher = std::move(launcher);
  shared->log = std::move(log);
  shared->clock = std::move(clock);
  shared->t = timings;
  Supervisor s(shared);
  try {
    s.thread_ = std::thread([shared] {
      pthread_setname_np(pthread_self(), "varko-ayudante");
      shared->run();
    });
  } catch (const std::system_error&) {
    // No thread: no helper; the Hub stays down.
  }
  return s;
}

void Supervisor::shutdown() {
  if (!shared_) return;
  shared_->stop = true;
  shared_->hub->detach();
  std::shared_ptr<Proc> p;
  {
    std::lock_guard lock(shared_->mu);
    p = shared_->proc;
  }
  if (p && !p->wait_exit(shared_->clock->real(shared_->t.shutdown_wait))) p->kill();
  p.reset();
  if (thread_.joinable()) thread_.join();
  shared_.reset();
}

}  // namespace varko::link
