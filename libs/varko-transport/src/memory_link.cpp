#include "varko/transport/memory_link.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "varko/rt/wait_queue.hpp"

namespace varko::transport {

namespace asio = boost::asio;

namespace {

struct Direction {
  struct Item {
    Bytes data;
    rt::Instant due;
  };
  std::mutex mu;
  std::deque<Item> items;
  std::optional<Bytes> held;  // a datagram held back to arrive after the next one
  rt::Instant line_free{};    // with a rate: when the last datagram has left
  bool closed = false;
  rt::WaitQueue waiters;
  // Buffers of datagrams delivered, for the next ones sent: as many as were
  // once queued at the same time, so that a steady flow allocates nothing.
  std::vector<Bytes> spare;
  std::size_t spare_limit = 0;

  Bytes take_buffer() {  // with mu held
    if (spare.empty()) return {};
    Bytes b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  void give_back(Bytes b) {  // with mu held
    if (spare.size() < spare_limit) spare.push_back(std::move(b));
  }
};

class MemoryEnd final : public DatagramPath {
 public:
  MemoryEnd(std::shared_ptr<Direction> out, std::shared_ptr<Direction> in, LinkConditions conditions,
            rt::ClockHandle clock, std::uint64_t seed)
      : out_(std::move(out)), in_(std::move(in)), conditions_(conditions), clock_(std::move(clock)), rng_(seed) {}
  ~MemoryEnd() override { close(); }

  Result<void, TransportError> send(ByteView datagram) override {
    std::lock_guard lock(out_->mu);
    if (out_->closed) return err(TransportError::of(TransportError::Kind::Closed));
    send_locked(datagram);
    out_->waiters.notify_all();
    return {};
  }

  // The whole batch under one lock, with one wake of the other end.
  std::size_t send_batch(std::span<const ByteView> datagrams) override {
    std::lock_guard lock(out_->mu);
    if (out_->closed) return 0;
    for (const ByteView d : datagrams) send_locked(d);
    out_->waiters.notify_all();
    return datagrams.size();
  }

  std::size_t try_take_many(std::span<Bytes> out, std::size_t limit) override {
    std::lock_guard lock(in_->mu);
    const rt::Instant now = timed() ? clock_->now() : rt::Instant{};
    std::size_t n = 0;
    while (n < out.size() && !in_->items.empty() && in_->items.front().due <= now) {
      // Exchanged for the taker's buffer, which goes to the link's shelf:
      // buffers change hands without a copy.
      Bytes& d = in_->items.front().data;
      if (d.size() > limit) d.resize(limit);
      std::swap(out[n++], d);
      d.clear();
      in_->give_back(std::move(d));
      in_->items.pop_front();
    }
    return n;
  }

  asio::awaitable<Result<std::size_t, TransportError>> receive(std::span<std::uint8_t> buffer) override {
    auto in = in_;
    auto clock = clock_;
    for (;;) {
      std::optional<rt::Instant> due;
      {
        std::lock_guard lock(in->mu);
        // What was sent before the close still arrives, as on a network.
        if (in->items.empty() && in->closed) co_return err(TransportError::of(TransportError::Kind::Closed));
        if (!in->items.empty()) {
          auto& front = in->items.front();
          if (front.due == rt::Instant{} || front.due <= clock->now()) {
            const std::size_t n = std::min(buffer.size(), front.data.size());
            std::copy_n(front.data.begin(), n, buffer.begin());
            in->give_back(std::move(front.data));
            in->items.pop_front();
            co_return n;
          }
          due = front.due;
        }
      }
      if (due) {
        co_await clock->sleep_until(*due);
        continue;
      }
      co_await in->waiters.async_wait(co_await asio::this_coro::executor, in->mu,
                                      [d = in.get()] { return d->closed || !d->items.empty(); });
    }
  }

  void close() override {
    for (auto* d : {out_.get(), in_.get()}) {
      std::lock_guard lock(d->mu);
      d->closed = true;
      d->waiters.notify_all();
    }
  }

  std::shared_ptr<PathEpoch> epoch() const override { return epoch_; }
  std::optional<PathKinds> selected() const override { return PathKinds{0, 0}; }

 private:
  void send_locked(ByteView datagram) {  // with out_->mu held
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    if (conditions_.loss > 0 && coin(rng_) < conditions_.loss) return;
    Bytes data = out_->take_buffer();
    data.assign(datagram.begin(), datagram.end());
    if (!out_->held && conditions_.reorder > 0 && coin(rng_) < conditions_.reorder) {
      out_->held = std::move(data);
      return;
    }
    push(std::move(data));
    if (out_->held) {
      push(std::move(*out_->held));
      out_->held.reset();
    }
  }

  // Whether datagrams wait on the link: without a delay or a rate they are
  // due at once (rt::Instant{}) and the clock is not read for them.
  bool timed() const { return conditions_.rate > 0 || conditions_.delay > std::chrono::microseconds::zero(); }

  void push(Bytes data) {  // with out_->mu held
    if (out_->items.size() >= conditions_.capacity) return;
    if (!timed()) {
      out_->items.push_back(Direction::Item{std::move(data), rt::Instant{}});
      return;
    }
    rt::Instant leaves = clock_->now();
    if (conditions_.rate > 0) {
      leaves = std::max(leaves, out_->line_free) +
               std::chrono::nanoseconds(data.size() * std::uint64_t{1000000000} / conditions_.rate);
      out_->line_free = leaves;
    }
    out_->items.push_back(Direction::Item{std::move(data), leaves + conditions_.delay});
  }

  std::shared_ptr<Direction> out_;
  std::shared_ptr<Direction> in_;
  LinkConditions conditions_;
  rt::ClockHandle clock_;
  std::mt19937_64 rng_;
  std::shared_ptr<PathEpoch> epoch_ = std::make_shared<PathEpoch>();
};

}  // namespace

std::pair<DatagramPathHandle, DatagramPathHandle> MemoryLink::pair(LinkConditions conditions, rt::ClockHandle clock) {
  auto a_to_b = std::make_shared<Direction>();
  auto b_to_a = std::make_shared<Direction>();
  a_to_b->spare_limit = b_to_a->spare_limit = conditions.capacity;
  return {std::make_shared<MemoryEnd>(a_to_b, b_to_a, conditions, clock, conditions.seed),
          std::make_shared<MemoryEnd>(b_to_a, a_to_b, conditions, clock, conditions.seed + 1)};
}

}  // namespace varko::transport
