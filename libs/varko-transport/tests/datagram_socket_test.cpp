#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "varko/rt/clock.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/transport/datagram_socket.hpp"

namespace varko::transport {
namespace {

using namespace std::chrono_literals;

// A path whose sends succeed or fail on command and whose received datagrams
// the test supplies.
class FakePath final : public DatagramPath {
 public:
  std::atomic<bool> accepting{false};
  std::atomic<std::uint64_t> sends{0};
  std::atomic<std::uint64_t> delivered{0};
  rt::Channel<Bytes> inbox = rt::unbounded<Bytes>();

  Result<void, TransportError> send(ByteView d) override {
    ++sends;
    if (!accepting) return err(TransportError::of(TransportError::Kind::Io, "no"));
    if (!d.empty()) {
      std::lock_guard lock(mu);
      firsts.push_back(d[0]);
    }
    ++delivered;
    return {};
  }
  std::vector<std::uint8_t> delivered_firsts() {
    std::lock_guard lock(mu);
    return firsts;
  }
  boost::asio::awaitable<Result<std::size_t, TransportError>> receive(std::span<std::uint8_t> buffer) override {
    auto d = co_await inbox.rx.receive();
    if (!d) co_return err(TransportError::of(TransportError::Kind::Closed));
    const std::size_t n = std::min(buffer.size(), d->size());
    std::copy_n(d->begin(), n, buffer.begin());
    co_return n;
  }
  void close() override { inbox.tx.close(); }
  std::shared_ptr<PathEpoch> epoch() const override { return epoch_; }
  std::optional<PathKinds> selected() const override { return std::nullopt; }

 private:
  std::mutex mu;
  std::vector<std::uint8_t> firsts;  // first byte of each delivered datagram
  std::shared_ptr<PathEpoch> epoch_ = std::make_shared<PathEpoch>();
};

class DatagramSocketTest : public ::testing::Test {
 protected:
  rt::Runtime rt{2, 1};
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<FakePath> path = std::make_shared<FakePath>();

  // Moves the fake clock in retry steps until `done` holds. The limit is in
  // real time, not in steps: on a loaded machine a woken pump can take long
  // to sleep again, and only a fault keeps `done` from holding for a minute.
  [[nodiscard]] bool drive_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (clock->sleepers() > 0) clock->advance(500us);
      else std::this_thread::yield();
    }
    return true;
  }
  [[nodiscard]] bool attempts_reach(const std::shared_ptr<DatagramSocket>& socket, std::uint64_t attempts) {
    return drive_until([&] { return socket->counters().attempts >= attempts; });
  }
};

TEST_F(DatagramSocketTest, RetriesEachDatagramUntilTooManyAreLostInARow) {
  auto socket = DatagramSocket::create(rt.executor(), path, nullptr, clock);
  for (int i = 0; i < 66; ++i) socket->try_send(Bytes(10, std::uint8_t(i)));
  // 64 datagrams get their first try and 8 retries each; after 64 losses in
  // a row the next ones get a single try.
  ASSERT_TRUE(attempts_reach(socket, 64 * 9 + 2));
  ASSERT_TRUE(drive_until([&] { return socket->counters().lost == 66; }));
  EXPECT_EQ(socket->counters().attempts, 64u * 9 + 2);
  EXPECT_EQ(socket->counters().lost, 66u);

  // One send that succeeds ends the run of losses.
  path->accepting = true;
  socket->try_send(Bytes(10, 1));
  ASSERT_TRUE(drive_until([&] { return path->delivered == 1; }));
  path->accepting = false;
  socket->try_send(Bytes(10, 2));
  ASSERT_TRUE(attempts_reach(socket, 64 * 9 + 2 + 1 + 9));
  EXPECT_EQ(socket->counters().attempts, 64u * 9 + 2 + 1 + 9) << "a full set of retries again";
}

TEST_F(DatagramSocketTest, SendingNeverWaitsAndDropsWhatDoesNotFit) {
  auto socket = DatagramSocket::create(rt.executor(), path, nullptr, clock);
  // The path refuses, so the pump is stuck retrying the first datagram while
  // the queue fills up; the surplus is dropped without waiting.
  for (std::size_t i = 0; i < kSocketQueueCapacity + 500; ++i) socket->try_send(Bytes(4, 0));
  path->accepting = true;
  ASSERT_TRUE(drive_until([&] { return path->delivered >= kSocketQueueCapacity; }));
  // Once the socket is closed and its pumps have ended, nothing more can go
  // out: the count is final.
  socket->close();
  ASSERT_TRUE(drive_until([&] { return socket->running_pumps() == 0; }));
  EXPECT_GE(path->delivered.load(), kSocketQueueCapacity);
  EXPECT_LE(path->delivered.load(), kSocketQueueCapacity + 1);
}

// A batch goes straight to the path, in the caller's call, unless datagrams
// sent before it still wait for the pump: then it waits behind them.
TEST_F(DatagramSocketTest, ABatchGoesOutAtOnceButNeverAheadOfQueuedDatagrams) {
  auto socket = DatagramSocket::create(rt.executor(), path, nullptr, clock);
  const Bytes one(4, 1), two(4, 2), three(4, 3), four(4, 4), five(4, 5);
  path->accepting = true;
  const ByteView first[] = {one, two};
  socket->send_now(first);
  EXPECT_EQ(path->delivered, 2u) << "handed over without the pump";
  // Refused: the datagram waits for the pump's retries ...
  path->accepting = false;
  const ByteView refused[] = {three};
  socket->send_now(refused);
  ASSERT_TRUE(drive_until([&] { return clock->sleepers() > 0; }));
  // ... and the next batch, which the path would take, waits behind it.
  path->accepting = true;
  const ByteView later[] = {four, five};
  socket->send_now(later);
  ASSERT_TRUE(drive_until([&] { return path->delivered == 5; }));
  EXPECT_EQ(path->delivered_firsts(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(socket->counters().lost, 0u);
}

TEST_F(DatagramSocketTest, ReceivedDatagramsCarryThePortOfThePathEpoch) {
  auto epoch = path->epoch();
  auto socket = DatagramSocket::create(rt.executor(), path, epoch, clock);
  struct Row {
    const char* name;
    int changes_before_arm;
    int changes_after_arm;
    std::uint16_t port;
  } rows[] = {{"unarmed", 5, -1, 1}, {"armed, no change", 0, 0, 1}, {"armed, two changes", 0, 2, 3}};
  for (const auto& row : rows) {
    for (int i = 0; i < row.changes_before_arm; ++i) epoch->changed();
    if (row.changes_after_arm >= 0) {
      epoch->arm();
      for (int i = 0; i < row.changes_after_arm; ++i) epoch->changed();
    }
    ASSERT_TRUE(path->inbox.tx.try_send(Bytes(3000, 7)));
    auto got = rt.block_on(socket->receive());
    ASSERT_TRUE(got.has_value()) << row.name;
    EXPECT_EQ(got->source_port, row.port) << row.name;
    EXPECT_EQ(got->data.size(), kReceiveBufferSize) << "a longer datagram is cut to the buffer";
  }
  // Without queued datagrams, try_receive does not wait.
  EXPECT_FALSE(socket->try_receive().has_value());
  // The end of the path ends the socket's input.
  path->close();
  EXPECT_FALSE(rt.block_on(socket->receive()).has_value());
}

}  // namespace
}  // namespace varko::transport
