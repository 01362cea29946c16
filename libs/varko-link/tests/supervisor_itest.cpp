#include "varko/link/supervisor.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "varko/rt/testing/eventually.hpp"

namespace varko::link {
namespace {

using namespace std::chrono_literals;
using testing::Lines;

struct Counts {
  std::atomic<int> kills{0};
};

TEST(Supervisor, ShutdownOfARealHelperThatEndsAtEndOfInputKillsNothing) {
  // A shell that says hello and then reads until the end of its input
  // stands for a helper. Its output stays open (as fd 3 of cat) until it
  // ends: a closed output would end the link right after hello.
  class CatLauncher final : public Launcher {
   public:
    explicit CatLauncher(std::shared_ptr<Counts> c) : c_(std::move(c)) {}
    Result<Launched, std::string> launch() override {
      VARKO_TRY(capture::Child child, capture::Child::spawn("/bin/sh", {"-c", "printf '\\023\\000\\000\\000\\000{\"t\":\"hello\",\"v\":2}'; exec cat 3>&1 >/dev/null"}));
      Fd in = child.take_stdin();
      Fd out = child.take_stdout();
      class Counted final : public Proc {
       public:
        Counted(capture::Child ch, std::shared_ptr<Counts> c) : ch_(std::move(ch)), c_(std::move(c)) {}
        void kill() noexcept override {
          ++c_->kills;
          ch_.kill();
        }
        bool wait_exit(Duration d) noexcept override { return ch_.wait_exit(d); }

       private:
        capture::Child ch_;
        std::shared_ptr<Counts> c_;
      };
      return Launched{std::make_unique<FdReader>(std::move(out)), std::make_unique<FdWriter>(std::move(in)),
                      std::make_unique<Counted>(std::move(child), c_)};
    }

   private:
    std::shared_ptr<Counts> c_;
  };
  auto counts = std::make_shared<Counts>();
  Lines log;
  auto hub = Hub::create(nullptr);
  auto sup = Supervisor::start(hub, std::make_unique<CatLauncher>(counts), log.fn());
  ASSERT_TRUE(log.wait_for("ayudante lanzado", 10s));
  ASSERT_TRUE(rt::testing::eventually([&] { return hub->connected(); })) << ::testing::PrintToString(log.snapshot());
  const auto t0 = std::chrono::steady_clock::now();
  sup.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_EQ(counts->kills.load(), 0);
  EXPECT_TRUE(log.wait_for("ayudante terminó", 0ms));
}

}  // namespace
}  // namespace varko::link
