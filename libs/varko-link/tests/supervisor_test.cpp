#include "varko/link/supervisor.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "memory_stream.hpp"
#include "varko/link/frame.hpp"

namespace varko::link {
namespace {

using namespace std::chrono_literals;
using testing::Lines;

// Virtual time that jumps: a sleep moves it on at once. Everything the
// supervisor's thread waits for happens on that thread, so the times it
// reads are exact.
class JumpClock final : public Clock {
 public:
  Instant now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Duration real(Duration) const override { return Duration::zero(); }
  void sleep_for(Duration d) override {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  Instant now_{};
};

struct Counts {
  std::atomic<int> kills{0};
  std::atomic<int> drops{0};
};

class FakeProc final : public Proc {
 public:
  explicit FakeProc(std::shared_ptr<Counts> c) : c_(std::move(c)) {}
  ~FakeProc() override { ++c_->drops; }
  void kill() noexcept override { ++c_->kills; }
  bool wait_exit(Duration) noexcept override { return true; }

 private:
  std::shared_ptr<Counts> c_;
};

// A helper's output: hello, then the end of input after it "ran" for its
// time on the clock.
class RunFor final : public ByteReader {
 public:
  RunFor(std::shared_ptr<Clock> clock, Duration life) : clock_(std::move(clock)), life_(life) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
    if (hello_.consumed() < 24) return hello_.read(buf);
    clock_->sleep_for(life_);
    return std::size_t{0};
  }

 private:
  testing::MemoryReader hello_{testing::framed(kJson, testing::bytes_of(R"({"t":"hello","v":2})"))};
  std::shared_ptr<Clock> clock_;
  Duration life_;
};

// Launches by a script of lifetimes (or failures); records when.
class ScriptLauncher final : public Launcher {
 public:
  struct Step {
    Duration life{};
    std::optional<std::string> failure;
  };
  ScriptLauncher(std::shared_ptr<Clock> clock, std::vector<Step> steps, std::shared_ptr<Counts> counts)
      : clock_(std::move(clock)), steps_(std::move(steps)), counts_(std::move(counts)) {}

  Result<Launched, std::string> launch() override {
    std::unique_lock lock(mu_);
    times_.push_back(clock_->now());
    cv_.notify_all();
    if (next_ >= steps_.size()) {
      // The script is over: wait for the test to stop the supervisor.
      return err(std::string("fin del guion"));
    }
    const Step s = steps_[next_++];
    if (s.failure) return err(*s.failure);
    return Launched{std::make_unique<RunFor>(clock_, s.life), std::make_unique<testing::MemoryWriter>(),
                    std::make_unique<FakeProc>(counts_)};
  }
  std::vector<Instant> wait_launches(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return times_.size() >= n; });
    return times_;
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::vector<Step> steps_;
  std::shared_ptr<Counts> counts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Instant> times_;
  std::size_t next_ = 0;
};

TEST(SupervisorBackoff, Table) {
  const Backoff b;
  struct Row {
    Duration current, ran, want;
  };
  const Row rows[] = {{1s, 1s, 2s}, {2s, 1s, 4s}, {8s, 4999ms, 10s}, {10s, 0s, 10s}, {10s, 5s, 1s}, {4s, 6s, 1s}};
  for (const auto& r : rows) EXPECT_EQ(b.next(r.current, r.ran), r.want) << r.current.count() << " " << r.ran.count();
}

TEST(Supervisor, AHelperThatDiesAfterASecondIsRelaunchedWithGrowingBackOff) {
  auto clock = std::make_shared<JumpClock>();
  auto counts = std::make_shared<Counts>();
  std::vector<ScriptLauncher::Step> steps(5, ScriptLauncher::Step{1s, std::nullopt});
  steps.push_back({6s, std::nullopt});
  steps.push_back({1s, std::nullopt});
  auto launcher = std::make_unique<ScriptLauncher>(clock, steps, counts);
  auto* script = launcher.get();
  Lines log;
  auto hub = Hub::create(nullptr);
  auto sup = Supervisor::start(hub, std::move(launcher), log.fn(), clock);
  const auto t = script->wait_launches(8);
  sup.shutdown();
  ASSERT_GE(t.size(), 8u);
  std::vector<Duration> gaps;
  for (std::size_t i = 1; i < 8; ++i) gaps.push_back(t[i] - t[i - 1] - (i == 6 ? 6s : 1s));
  EXPECT_EQ(gaps, (std::vector<Duration>{2s, 4s, 8s, 10s, 10s, 1s, 2s}));
  EXPECT_EQ(log.count("ayudante lanzado"), 7u);
  EXPECT_EQ(log.count("ayudante terminó"), 7u);
  EXPECT_EQ(counts->drops.load(), 7);  // every helper reaped
  EXPECT_EQ(counts->kills.load(), 0);
}

TEST(Supervisor, LaunchFailuresAreLoggedOncePerReason) {
  auto clock = std::make_shared<JumpClock>();
  auto counts = std::make_shared<Counts>();
  using S = ScriptLauncher::Step;
  auto launcher = std::make_unique<ScriptLauncher>(
      clock, std::vector<S>{{0s, "a"}, {0s, "a"}, {0s, "a"}, {0s, "b"}, {1s, std::nullopt}, {0s, "b"}}, counts);
  auto* script = launcher.get();
  Lines log;
  auto sup = Supervisor::start(Hub::create(nullptr), std::move(launcher), log.fn(), clock);
  const auto t = script->wait_launches(7);
  sup.shutdown();
  EXPECT_EQ(log.count("ayudante no_lanzado motivo=a"), 1u);
  EXPECT_EQ(log.count("ayudante no_lanzado motivo=b"), 2u);
  EXPECT_EQ(t[1] - t[0], 1s);  // failures are retried every second
}

}  // namespace
}  // namespace varko::link
