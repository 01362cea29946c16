// A clock that a test moves from outside the program that runs on it.
//
// The tests that start whole programs cannot reach into them to move a
// FakeClock, and sleeping through a program's waits makes them slow and
// timing-dependent. A program built for tests runs instead on a SharedClock:
// the system's steady clock plus an offset that only grows, kept in a small
// file that the test (ClockFile) and the program both map. The test moves the
// offset; the program's next reading sees it at once, and its sleepers whose
// deadline it passes wake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "varko/base/result.hpp"
#include "varko/rt/clock.hpp"

namespace varko::rt::testing {

namespace detail {
class TimeMap;
}

// The test's side: makes the file and moves the time of every clock over it.
class ClockFile {
 public:
  // Creates the file at `path` (replacing one that is there), at no offset.
  static Result<ClockFile, std::string> create(std::filesystem::path path);
  ClockFile(ClockFile&&) noexcept;
  ClockFile& operator=(ClockFile&&) noexcept;
  ~ClockFile();

  // Moves the clocks forward by `d`; time never goes back, so a negative `d`
  // moves nothing.
  void advance(Duration d);
  // How far the clocks run ahead of the system's steady clock.
  Duration offset() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  ClockFile(std::filesystem::path path, std::unique_ptr<detail::TimeMap> map);
  std::filesystem::path path_;
  std::unique_ptr<detail::TimeMap> map_;
};

// The program's side: the clock over a file that a ClockFile made. A thread
// of its own waits for the moves and wakes the sleepers.
class SharedClock final : public Clock {
 public:
  static Result<std::shared_ptr<SharedClock>, std::string> open(const std::filesystem::path& path);
  explicit SharedClock(std::unique_ptr<detail::TimeMap> map);
  SharedClock(const SharedClock&) = delete;
  SharedClock& operator=(const SharedClock&) = delete;
  ~SharedClock() override;

  Instant now() const override;
  asio::awaitable<void> sleep_until(Instant deadline) override;
  std::unique_ptr<Timer> timer(asio::any_io_executor ex) override;
  // How far this clock runs ahead of the system's steady clock.
  Duration offset() const;
  // Number of tasks sleeping on this clock right now.
  std::size_t sleepers() const;

 private:
  void watch();

  std::unique_ptr<detail::TimeMap> map_;
  mutable std::mutex mu_;
  std::uint64_t moves_seen_ = 0;  // under mu_
  WaitQueue waiters_;
  bool stop_ = false;  // under mu_
  std::thread watcher_;
};

}  // namespace varko::rt::testing
