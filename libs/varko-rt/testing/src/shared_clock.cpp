#include "varko/rt/testing/shared_clock.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "varko/rt/runtime.hpp"

namespace varko::rt::testing {

namespace detail {

// The file's bytes, read and written only through atomic references. `moves`
// counts the moves and is the word the program's watcher waits on (a futex
// shared between the processes).
struct SharedTime {
  std::int64_t offset_ns;
  std::uint32_t moves;
  std::uint32_t unused;
};
static_assert(std::atomic_ref<std::int64_t>::is_always_lock_free && std::atomic_ref<std::uint32_t>::is_always_lock_free);

class TimeMap {
 public:
  explicit TimeMap(SharedTime* time) : time_(time) {}
  TimeMap(const TimeMap&) = delete;
  TimeMap& operator=(const TimeMap&) = delete;
  ~TimeMap() { ::munmap(time_, sizeof(SharedTime)); }

  // Maps the file at `path`; `create` makes it anew at no offset.
  static Result<std::unique_ptr<TimeMap>, std::string> map(const std::filesystem::path& path, bool create) {
    const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return err(path.string() + ": " + std::strerror(errno));
    struct stat st {};
    std::string problem;
    if (create && ::ftruncate(fd, sizeof(SharedTime)) != 0) problem = std::strerror(errno);
    if (problem.empty() && ::fstat(fd, &st) != 0) problem = std::strerror(errno);
    if (problem.empty() && st.st_size != static_cast<off_t>(sizeof(SharedTime))) problem = "no es un archivo de reloj";
    void* p = MAP_FAILED;
    if (problem.empty()) {
      p = ::mmap(nullptr, sizeof(SharedTime), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) problem = std::strerror(errno);
    }
    ::close(fd);
    if (!problem.empty()) return err(path.string() + ": " + problem);
    return std::make_unique<TimeMap>(static_cast<SharedTime*>(p));
  }

  Duration offset() const {
    return std::chrono::duration_cast<Duration>(
        std::chrono::nanoseconds(std::atomic_ref(time_->offset_ns).load()));
  }
  void advance(Duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns <= 0) return;
    std::atomic_ref(time_->offset_ns).fetch_add(ns);
    bump();
  }
  std::uint32_t moves() const { return std::atomic_ref(time_->moves).load(); }
  // Counts a move and wakes every watcher of the file, in any process.
  void bump() {
    std::atomic_ref(time_->moves).fetch_add(1);
    ::syscall(SYS_futex, &time_->moves, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }
  // Returns once the count of moves may differ from `seen`.
  void wait_past(std::uint32_t seen) const {
    ::syscall(SYS_futex, &time_->moves, FUTEX_WAIT, seen, nullptr, nullptr, 0);
  }

 private:
  SharedTime* time_;
};

}  // namespace detail

ClockFile::ClockFile(std::filesystem::path path, std::unique_ptr<detail::TimeMap> map)
    : path_(std::move(path)), map_(std::move(map)) {}
ClockFile::ClockFile(ClockFile&&) noexcept = default;
ClockFile& ClockFile::operator=(ClockFile&&) noexcept = default;
ClockFile::~ClockFile() = default;

Result<ClockFile, std::string> ClockFile::create(std::filesystem::path path) {
  auto map = detail::TimeMap::map(path, true);
  if (!map) return err(std::move(map).error());
  return ClockFile(std::move(path), std::move(*map));
}

void ClockFile::advance(Duration d) { map_->advance(d); }

Duration ClockFile::offset() const { return map_->offset(); }

Result<std::shared_ptr<SharedClock>, std::string> SharedClock::open(const std::filesystem::path& path) {
  auto map = detail::TimeMap::map(path, false);
  if (!map) return err(std::move(map).error());
  return std::make_shared<SharedClock>(std::move(*map));
}

SharedClock::SharedClock(std::unique_ptr<detail::TimeMap> map)
    : map_(std::move(map)), watcher_([this] { watch(); }) {}

SharedClock::~SharedClock() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  map_->bump();
  watcher_.join();
}

void SharedClock::watch() {
  for (;;) {
    const std::uint32_t seen = map_->moves();
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      ++moves_seen_;
      waiters_.notify_all();
    }
    map_->wait_past(seen);
  }
}

Instant SharedClock::now() const { return std::chrono::steady_clock::now() + map_->offset(); }

Duration SharedClock::offset() const { return map_->offset(); }

asio::awaitable<void> SharedClock::sleep_until(Instant deadline) {
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      seen = moves_seen_;
    }
    // Read after `seen`: a move after this reading also changes the count.
    const Instant t = now();
    if (t >= deadline) co_return;
    // Until the deadline as the system's clock stands now, or the next move.
    // Named locals, not temporaries of the co_await: GCC 12 destroys those twice.
    const ClockHandle steady = system_clock();
    auto moved = waiters_.until(mu_, [this, seen] { return moves_seen_ != seen; });
    auto limited = with_timeout(*steady, deadline - t, std::move(moved));
    co_await std::move(limited);
  }
}

namespace {

// A timer on a shared clock: it sleeps on the clock until its deadline or
// until the deadline is set again, whichever comes first. A move of the
// clock wakes the sleep, as it wakes every sleeper of the clock.
class SharedTimer final : public Timer {
 public:
  explicit SharedTimer(SharedClock& clock) : clock_(clock) {}

  void set(std::optional<Instant> deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
    ++generation_;
    changed_.notify_all();
  }

  asio::awaitable<void> wait() override {
    for (;;) {
      std::optional<Instant> deadline;
      std::uint64_t generation = 0;
      {
        std::lock_guard lock(mu_);
        deadline = deadline_;
        generation = generation_;
      }
      if (deadline && clock_.now() >= *deadline) co_return;
      // Named locals, not temporaries of the co_await: GCC 12 destroys those twice.
      auto reset = changed_.until(mu_, [this, generation] { return generation_ != generation; });
      if (!deadline) {
        co_await std::move(reset);
        continue;
      }
      auto limited = with_timeout(clock_, *deadline - clock_.now(), std::move(reset));
      co_await std::move(limited);
    }
  }

 private:
  SharedClock& clock_;
  std::mutex mu_;
  std::optional<Instant> deadline_;  // under mu_
  std::uint64_t generation_ = 0;     // under mu_
  WaitQueue changed_;
};

}  // namespace

// The timer holds the clock by reference: the clock outlives its timers.
std::unique_ptr<Timer> SharedClock::timer(asio::any_io_executor) { return std::make_unique<SharedTimer>(*this); }

std::size_t SharedClock::sleepers() const {
  std::lock_guard lock(mu_);
  return waiters_.waiting();
}

}  // namespace varko::rt::testing
