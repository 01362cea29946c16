// The session's clipboard writes: handed to a task, one at a time, each
// waited for at most two seconds of the session's clock.
#include "varko/core/clip_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "varko/rt/runtime.hpp"
#include "varko/rt/testing/eventually.hpp"

namespace varko::core {
namespace {

using rt::testing::eventually;
using Done = std::function<void(Result<void, peer::SinkError>)>;

// A clipboard whose writes answer only when the test says so.
class SlowClipboard final : public peer::ClipboardSink {
 public:
  explicit SlowClipboard(std::atomic<bool>& gone) : gone_(gone) {}
  ~SlowClipboard() override { gone_ = true; }
  Result<void, peer::SinkError> set_text(std::string_view) override {
    ADD_FAILURE() << "the session's loop wrote directly";
    return {};
  }
  Result<std::optional<std::string>, peer::SinkError> get_text() override { return std::optional<std::string>("x"); }
  void write_text(std::string text, Done done) override {
    std::lock_guard lock(mu);
    writes.push_back(std::move(text));
    answers.push_back(std::move(done));
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return writes.size();
  }
  void answer(std::size_t i, Result<void, peer::SinkError> r) {
    Done done;
    {
      std::lock_guard lock(mu);
      done = std::move(answers.at(i));
    }
    done(std::move(r));
  }

  std::mutex mu;
  std::vector<std::string> writes;
  std::vector<Done> answers;

 private:
  std::atomic<bool>& gone_;
};

TEST(ClipWriter, OneWriteAtATimeTheNewestTextWaitsAndASlowWriteIsLeftBehind) {
  rt::Runtime runtime(1, 1);
  auto clock = std::make_shared<rt::FakeClock>();
  std::atomic<bool> gone{false};
  {
    rt::TaskGroup tasks(runtime.executor());
    auto owned = std::make_unique<SlowClipboard>(gone);
    SlowClipboard& slow = *owned;
    auto sink = clip_writer(std::move(owned), tasks, clock, "s1");

    ASSERT_TRUE(sink->set_text("a").ok());  // at once, before the write answers
    ASSERT_TRUE(eventually([&] { return slow.count() == 1 && clock->sleepers() == 1; }));
    ASSERT_TRUE(sink->set_text("b").ok());
    ASSERT_TRUE(sink->set_text("c").ok());
    EXPECT_EQ(*sink->get_text(), std::optional<std::string>("x"));

    // Two seconds without an answer: the wait ends, and the next write
    // still waits for this one.
    clock->advance(kClipWriteLimit);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
    EXPECT_EQ(slow.count(), 1u);
    slow.answer(0, {});
    ASSERT_TRUE(eventually([&] { return slow.count() == 2; }));
    EXPECT_EQ(slow.writes[1], "c");  // "b" was replaced while it waited

    // A refusal ends that write; the next one goes.
    slow.answer(1, err(peer::SinkError{"ocupado por otro programa"}));
    ASSERT_TRUE(sink->set_text("d").ok());
    ASSERT_TRUE(eventually([&] { return slow.count() == 3; }));
    slow.answer(2, {});

    // The session's sink gone: the task ends and lets the clipboard go.
    sink.reset();
    ASSERT_TRUE(eventually([&] { return tasks.running() == 0; }));
    EXPECT_TRUE(gone.load());
  }
}

}  // namespace
}  // namespace varko::core
