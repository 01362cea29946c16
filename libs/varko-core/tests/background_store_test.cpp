#include "tid.hpp"
#include "varko/core/background_store.hpp"
#include "varko/core/file_gate.hpp"
#include "varko/core/platform.hpp"
#include "varko/peer/memory_sinks.hpp"
#include "varko/rt/task_group.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace varko::core {
namespace {

using peer::Tid;

using testing::tid_of;

// What the store saw, in order, and on which thread.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<std::string> threads;
  bool store_dropped = false;
  std::deque<file_recv::FileIo> results;
  // The store's begin_receive waits while the gate is shut.
  bool gate_open = true;

  void note(std::string call) {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof(name));
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    threads.emplace_back(name);
    cv.notify_all();
  }
  file_recv::FileIo next_result() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !results.empty(); });
    auto r = std::move(results.front());
    results.pop_front();
    return r;
  }
  void wait_calls(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return calls.size() >= n; });
  }
  void open_gate() {
    std::lock_guard lock(mu);
    gate_open = true;
    cv.notify_all();
  }
};

class FakeStore final : public peer::FileStore {
 public:
  explicit FakeStore(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  ~FakeStore() override {
    std::lock_guard lock(j_->mu);
    j_->store_dropped = true;
    j_->cv.notify_all();
  }
  Result<peer::ReceiveStart, peer::SinkError> begin_receive(const peer::Offer& offer) override {
    j_->note("begin " + offer.name);
    std::unique_lock lock(j_->mu);
    j_->cv.wait(lock, [&] { return j_->gate_open; });
    if (offer.name == "roto") return err(peer::SinkError{"disco"});
    return peer::ReceiveStart::accept_from(0);
  }
  Result<peer::Deferred<peer::ReceiveStart>, peer::SinkError> begin_receive_deferred(const peer::Offer&) override {
    return err(peer::SinkError{"no"});
  }
  Result<void, peer::SinkError> write(const Tid&, std::uint64_t off, peer::ByteView data) override {
    j_->note("write " + std::to_string(off) + "+" + std::to_string(data.size()));
    if (off == 666) return err(peer::SinkError{"disco lleno"});
    return {};
  }
  Result<bool, peer::SinkError> finish(const Tid&, const peer::Sha256& sha) override {
    j_->note("finish");
    return sha[0] == 1;
  }
  Result<peer::Deferred<bool>, peer::SinkError> finish_deferred(const Tid&, const peer::Sha256&) override {
    return err(peer::SinkError{"no"});
  }
  void abort(const Tid& tid) noexcept override { j_->note("abort " + std::to_string(tid[0])); }
  Result<peer::Bytes, peer::SinkError> read(const Tid&, std::uint64_t, std::size_t) override {
    return err(peer::SinkError{"no"});
  }
  Result<peer::Sha256, peer::SinkError> sha256(const Tid&) override { return err(peer::SinkError{"no"}); }

 private:
  std::shared_ptr<Journal> j_;
};

class Background : public ::testing::Test {
 protected:
  std::unique_ptr<BackgroundStore> make() {
    return std::make_unique<BackgroundStore>(std::make_unique<FakeStore>(journal_), slot_,
                                             [j = journal_](file_recv::FileIo io) {
                                               std::lock_guard lock(j->mu);
                                               j->results.push_back(std::move(io));
                                               j->cv.notify_all();
                                             });
  }
  // A permit of the gate put in the slot, as the gate does while it
  // delivers a message.
  void hand_permit() {
    ++held_;
    slot_->put(FilePermit([this] { --held_; }));
  }
  void wait_store_dropped() {
    std::unique_lock lock(journal_->mu);
    journal_->cv.wait(lock, [&] { return journal_->store_dropped; });
  }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<PermitSlot> slot_ = std::make_shared<PermitSlot>();
  std::atomic<int> held_{0};
};

TEST_F(Background, PlainFormsAndReadingAreRefusedAndNothingStartsBeforeTheFirstOperation) {
  auto store = make();
  EXPECT_EQ(store->begin_receive(peer::Offer{}).error().text, "este almacén sólo contesta en diferido");
  EXPECT_EQ(store->finish(Tid{}, peer::Sha256{}).error().text, "este almacén sólo contesta en diferido");
  EXPECT_EQ(store->read(Tid{}, 0, 1).error().text, "este almacén sólo recibe");
  EXPECT_EQ(store->sha256(Tid{}).error().text, "este almacén sólo recibe");
  store->abort(tid_of(1));
  EXPECT_FALSE(store->started());
  EXPECT_EQ(BackgroundStore::running_threads(), 0u);
  store.reset();
  EXPECT_TRUE(journal_->store_dropped);
  EXPECT_TRUE(journal_->calls.empty());
}

TEST_F(Background, OperationsRunInOrderOnTheStoreThreadAndGiveTheirPermitsBack) {
  auto store = make();
  hand_permit();
  auto begun = store->begin_receive_deferred(peer::Offer{tid_of(1), "a.txt", 10});
  ASSERT_TRUE(begun.ok());
  EXPECT_TRUE(begun->is_pending());
  EXPECT_EQ(BackgroundStore::running_threads(), 1u);
  hand_permit();
  const std::uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_TRUE(store->write(tid_of(1), 0, data).ok());
  hand_permit();
  peer::Sha256 good{};
  good[0] = 1;
  ASSERT_TRUE(store->finish_deferred(tid_of(1), good)->is_pending());
  ASSERT_TRUE(store->begin_receive_deferred(peer::Offer{tid_of(2), "roto", 1}).ok());  // no permit in the slot

  auto r1 = journal_->next_result();
  ASSERT_TRUE(std::holds_alternative<file_recv::Begun>(r1));
  EXPECT_EQ(std::get<file_recv::Begun>(r1).tid, tid_of(1));
  EXPECT_EQ(*std::get<file_recv::Begun>(r1).result, peer::ReceiveStart::accept_from(0));
  auto r2 = journal_->next_result();
  ASSERT_TRUE(std::holds_alternative<file_recv::Finished>(r2));
  EXPECT_TRUE(*std::get<file_recv::Finished>(r2).result);
  auto r3 = journal_->next_result();
  EXPECT_EQ(std::get<file_recv::Begun>(r3).result.error().text, "disco");

  {
    std::lock_guard lock(journal_->mu);
    EXPECT_EQ(journal_->calls, (std::vector<std::string>{"begin a.txt", "write 0+4", "finish", "begin roto"}));
    for (const auto& t : journal_->threads) EXPECT_EQ(t, "varko-archivos");
  }
  EXPECT_EQ(held_.load(), 0);
  store.reset();
  wait_store_dropped();
  BackgroundStore::wait_all_stopped();
  EXPECT_EQ(BackgroundStore::running_threads(), 0u);
}

TEST_F(Background, AFailedWriteAbortsOnceAndDropsWhatWasQueuedBehindIt) {
  auto store = make();
  const std::uint8_t data[2] = {9, 9};
  ASSERT_TRUE(store->begin_receive_deferred(peer::Offer{tid_of(3), "b", 100}).ok());
  ASSERT_TRUE(store->write(tid_of(3), 666, data).ok());  // the fake disk fails this one
  hand_permit();
  ASSERT_TRUE(store->write(tid_of(3), 668, data).ok());
  ASSERT_TRUE(store->finish_deferred(tid_of(3), peer::Sha256{}).ok());
  // A new offer with the same id starts afresh.
  ASSERT_TRUE(store->begin_receive_deferred(peer::Offer{tid_of(3), "c", 2}).ok());
  ASSERT_TRUE(store->write(tid_of(3), 0, data).ok());

  EXPECT_TRUE(std::holds_alternative<file_recv::Begun>(journal_->next_result()));
  auto failed = journal_->next_result();
  ASSERT_TRUE(std::holds_alternative<file_recv::WriteFailed>(failed));
  EXPECT_EQ(std::get<file_recv::WriteFailed>(failed).tid, tid_of(3));
  EXPECT_TRUE(std::holds_alternative<file_recv::Begun>(journal_->next_result()));
  journal_->wait_calls(5);
  {
    std::lock_guard lock(journal_->mu);
    EXPECT_EQ(journal_->calls, (std::vector<std::string>{"begin b", "write 666+2", "abort 3", "begin c", "write 0+2"}));
    EXPECT_TRUE(journal_->results.empty());
  }
  store.reset();
  wait_store_dropped();
  BackgroundStore::wait_all_stopped();
  EXPECT_EQ(held_.load(), 0);  // the dropped chunk's permit came back too
}

TEST_F(Background, DroppingTheStoreStopsBeforeTheNextOperationWithoutWaitingForTheDisk) {
  journal_->gate_open = false;  // the first offer hangs on the disk
  auto store = make();
  const std::uint8_t data[1] = {7};
  ASSERT_TRUE(store->begin_receive_deferred(peer::Offer{tid_of(4), "lento", 10}).ok());
  journal_->wait_calls(1);
  for (int i = 0; i < 3; ++i) {
    hand_permit();
    ASSERT_TRUE(store->write(tid_of(4), static_cast<std::uint64_t>(i), data).ok());
  }
  store.reset();  // returns while the store thread is still inside begin_receive
  EXPECT_EQ(held_.load(), 0);  // queued chunks gave their permits back at once
  EXPECT_EQ(BackgroundStore::running_threads(), 1u);
  journal_->open_gate();
  wait_store_dropped();
  BackgroundStore::wait_all_stopped();
  std::lock_guard lock(journal_->mu);
  EXPECT_EQ(journal_->calls, std::vector<std::string>{"begin lento"});
}

TEST(PermitSlotTest, PuttingReleasesALeftoverPermitAndTakingEmptiesTheSlot) {
  int released = 0;
  PermitSlot slot;
  slot.put(FilePermit([&] { ++released; }));
  slot.put(FilePermit([&] { released += 10; }));
  EXPECT_EQ(released, 1);
  FilePermit p = slot.take();
  EXPECT_TRUE(p);
  EXPECT_FALSE(slot.take());
  p.release();
  p.release();
  EXPECT_EQ(released, 11);
}

}  // namespace
}  // namespace varko::core

namespace varko::core {
namespace {

TEST(FileGateTest, BudgetAndCosts) {
  EXPECT_EQ(FileGate(1000).budget(), 65536u);
  EXPECT_EQ(FileGate(4'194'304).budget(), 4'194'304u);
  FileGate small(65536);
  FileGate big(FileGate::kSessionBudget);
  struct Row {
    const char* what;
    peer::FileMsg msg;
    std::uint32_t cost;
  };
  const std::array rows{
      Row{"small chunk", peer::Chunk{{}, 0, peer::Bytes(100)}, 256},
      Row{"full chunk", peer::Chunk{{}, 0, peer::Bytes(65536)}, 65536},
      Row{"end", peer::End{}, 256},
      Row{"offer", peer::Offer{{}, "a", 1}, 256},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(big.cost(row.msg), row.cost);
    EXPECT_LE(small.cost(row.msg), 65536u);
  }
}

// With the whole budget held by queued work, the next message waits; it goes
// on as soon as a permit comes back.
TEST(FileGateTest, ASpentBudgetHoldsTheReaderUntilAPermitReturns) {
  rt::Runtime rt(2, 1);
  FileGate gate(65536);
  auto body = [&]() -> rt::Task<void> {
    auto first = gate.acquire(65536);
    FilePermit held = co_await std::move(first);
    EXPECT_EQ(gate.available(), 0u);
    std::atomic<bool> got{false};
    rt::TaskGroup group(co_await boost::asio::this_coro::executor);
    group.spawn([](FileGate& g, std::atomic<bool>& flag) -> rt::Task<void> {
      auto second = g.acquire(256);
      FilePermit p = co_await std::move(second);
      flag = true;
    }(gate, got));
    for (int i = 0; i < 20; ++i) {
      auto ex = co_await boost::asio::this_coro::executor;
      auto yield = boost::asio::post(ex, boost::asio::use_awaitable);
      co_await std::move(yield);
    }
    EXPECT_FALSE(got.load());
    EXPECT_EQ(group.running(), 1u);
    held.release();
    auto joined = group.join();
    co_await std::move(joined);
    EXPECT_TRUE(got.load());
    EXPECT_EQ(gate.available(), 65536u);
  };
  rt.block_on(body());
}

TEST(FileGateTest, DeliveryGivesBackThePermitOfAMessageThatQueuedNothing) {
  FileGate gate(65536);
  int released = 0;
  // A machine is needed only to be called; one that is not active refuses
  // the message without touching the store.
  peer::SessionPolicy policy;
  policy.intent = peer::Intent::File;
  peer::Platform platform;
  platform.input = std::make_unique<peer::RecordingInput>();
  platform.clipboard = std::make_unique<peer::MemoryClipboard>();
  platform.screen = std::make_unique<peer::FixedScreen>(std::vector<peer::Monitor>{});
  platform.files = std::make_unique<NoFiles>();
  auto pair = peer::host::HostSession::create(policy, "prueba", std::move(platform));
  (void)gate.deliver(FilePermit([&] { ++released; }), peer::FileMsg(peer::End{}), pair.first);
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace varko::core
