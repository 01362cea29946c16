#include "varko/transport/datagram_socket.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

namespace varko::transport {

using namespace std::chrono_literals;

void PathEpoch::arm() {
  const std::uint32_t now = epoch_.load(std::memory_order_acquire);
  std::uint32_t expected = kUnarmed;
  base_.compare_exchange_strong(expected, now, std::memory_order_acq_rel);
}

std::uint16_t PathEpoch::source_port() const {
  const std::uint32_t base = base_.load(std::memory_order_acquire);
  if (base >= 65536) return 1;
  const std::uint32_t distance = (std::uint32_t(epoch_.load(std::memory_order_seq_cst)) - base) % 65536;
  const std::uint32_t port = distance + 1;
  return port == 65536 ? 1 : std::uint16_t(port);
}

namespace {

constexpr std::size_t kMaxSpare = 256;

// Buffers kept for reuse (at most kMaxSpare), shared by the threads that
// take and give them back.
class Spares {
 public:
  Bytes take() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return {};
    Bytes b = std::move(items_.back());
    items_.pop_back();
    return b;
  }
  // Keeps what fits and empties `used`.
  void put(std::vector<Bytes>& used) {
    {
      std::lock_guard lock(mu_);
      for (auto& b : used) {
        if (items_.size() >= kMaxSpare) break;
        b.clear();
        items_.push_back(std::move(b));
      }
    }
    used.clear();
  }
  void put(Bytes b) {
    std::lock_guard lock(mu_);
    if (items_.size() < kMaxSpare) items_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<Bytes> items_;
};

}  // namespace

struct DatagramSocket::Shared {
  explicit Shared(rt::Executor ex) : pumps(std::move(ex)) {}
  DatagramPathHandle path;
  rt::ClockHandle clock;
  // The pumps outlive the socket: the outgoing one still sends what was
  // queued (a final close packet) and then ends the path, which ends the
  // incoming one. The last of them lets this go.
  rt::TaskGroup pumps;
  std::atomic<std::uint64_t> attempts{0};
  std::atomic<std::uint64_t> lost{0};
  // Datagrams queued and not yet sent or given up by the outgoing pump.
  std::atomic<std::size_t> pending{0};
  // Buffers of datagrams sent, for the next ones to go out: the outgoing
  // pump gives them back a batch at a time.
  Spares sent;
  // Buffers of datagrams received and consumed, for the next ones to arrive.
  Spares received;

  void recycle(Bytes b) {
    if (b.capacity() == 0 || b.capacity() > 2 * kReceiveBufferSize) return;
    received.put(std::move(b));
  }
};

namespace {

constexpr int kMaxRetries = 8;
constexpr std::uint32_t kMaxConsecutiveLosses = 64;
constexpr auto kRetryPause = 500us;
constexpr auto kReportEvery = 5s;
// Datagrams handed to the path in one call, and taken from it per wake.
constexpr std::size_t kBatch = 64;

struct Tally {
  std::uint32_t consecutive_losses = 0;
  std::uint64_t retried = 0;
  std::uint64_t lost = 0;
};

// A datagram whose first try failed: the retries, then the loss.
rt::Task<void> retry(DatagramSocket::Shared& s, ByteView datagram, Tally& t) {
  int attempt = 0;
  while (attempt <= kMaxRetries - 1 && t.consecutive_losses < kMaxConsecutiveLosses) {
    ++attempt;
    ++t.retried;
    co_await s.clock->sleep_for(kRetryPause);
    s.attempts.fetch_add(1, std::memory_order_relaxed);
    auto sent = s.path->send(datagram);
    if (sent) {
      t.consecutive_losses = 0;
      co_return;
    }
    if (attempt == kMaxRetries) spdlog::debug("envío reintentado sin éxito err={}", sent.error());
  }
  if (t.consecutive_losses < UINT32_MAX) ++t.consecutive_losses;
  ++t.lost;
  s.lost.fetch_add(1, std::memory_order_relaxed);
}

rt::Task<void> outgoing_pump(std::shared_ptr<DatagramSocket::Shared> s, rt::Receiver<Bytes> queue) {
  Tally t;
  rt::Instant last_report = s->clock->now();
  std::vector<Bytes> batch;
  std::vector<ByteView> views;
  batch.reserve(kBatch);
  views.reserve(kBatch);
  // Whether the path took the last datagrams: while it refuses, the pump
  // holds one datagram at a time and the rest wait in the bounded queue.
  bool path_takes = false;
  while (auto first = co_await queue.receive()) {
    batch.push_back(std::move(*first));
    while (path_takes && batch.size() < kBatch) {
      auto more = queue.try_receive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    views.assign(batch.begin(), batch.end());
    const std::size_t done = s->path->send_batch(views);
    s->attempts.fetch_add(done + (done < views.size() ? 1 : 0), std::memory_order_relaxed);
    if (done > 0) t.consecutive_losses = 0;
    path_takes = done == views.size();
    for (std::size_t i = done; i < views.size(); ++i) {
      if (i > done) {
        s->attempts.fetch_add(1, std::memory_order_relaxed);
        if (s->path->send(views[i])) {
          t.consecutive_losses = 0;
          continue;
        }
      }
      co_await retry(*s, views[i], t);
    }
    const std::size_t handled = batch.size();
    s->sent.put(batch);
    s->pending.fetch_sub(handled, std::memory_order_release);
    const rt::Instant now = s->clock->now();
    if ((t.retried != 0 || t.lost != 0) && now - last_report >= kReportEvery) {
      spdlog::warn("envíos que el sistema no aceptó a la primera reintentados={} perdidos={}", t.retried, t.lost);
      t.retried = t.lost = 0;
      last_report = now;
    }
  }
  // Everything queued went out: the path ends with the socket.
  s->path->close();
}
rt::Task<void> incoming_pump(std::shared_ptr<DatagramSocket::Shared> s, rt::Sender<Bytes> queue) {
  std::array<std::uint8_t, kReceiveBufferSize> buffer{};
  std::vector<Bytes> more(kBatch - 1);
  std::uint64_t dropped = 0;
  rt::Instant last_report = s->clock->now();
  auto pass = [&](Bytes d) {
    if (queue.try_send(std::move(d))) return true;
    if (queue.closed()) return false;
    ++dropped;
    return true;
  };
  for (;;) {
    auto n = co_await s->path->receive(buffer);
    if (!n) co_return;
    Bytes first = s->received.take();
    first.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    if (!pass(std::move(first))) co_return;
    // What has arrived meanwhile goes on at once, without a wait each.
    for (auto& b : more) {
      if (b.capacity() == 0) b = s->received.take();
    }
    const std::size_t got = s->path->try_take_many(more, kReceiveBufferSize);
    for (std::size_t i = 0; i < got; ++i) {
      if (!pass(std::move(more[i]))) co_return;
      more[i] = Bytes();
    }
    const rt::Instant now = s->clock->now();
    if (dropped != 0 && now - last_report >= kReportEvery) {
      spdlog::warn("paquetes recibidos que no cupieron en la cola descartados={}", dropped);
      dropped = 0;
      last_report = now;
    }
  }
}

}  // namespace

void DatagramSocket::recycle(Bytes buffer) { shared_->recycle(std::move(buffer)); }

DatagramSocket::DatagramSocket(std::shared_ptr<Shared> shared, std::shared_ptr<PathEpoch> epoch, rt::Sender<Bytes> out,
                     rt::Receiver<Bytes> in)
    : shared_(std::move(shared)), epoch_(std::move(epoch)), out_(std::move(out)), in_(std::move(in)) {}

std::shared_ptr<DatagramSocket> DatagramSocket::create(rt::Executor ex, DatagramPathHandle path,
                                             std::shared_ptr<PathEpoch> epoch, rt::ClockHandle clock) {
  auto shared = std::make_shared<Shared>(ex);
  shared->path = std::move(path);
  shared->clock = std::move(clock);
  auto outgoing = rt::bounded<Bytes>(kSocketQueueCapacity);
  auto incoming = rt::bounded<Bytes>(kSocketQueueCapacity);
  std::shared_ptr<DatagramSocket> socket(
      new DatagramSocket(shared, std::move(epoch), std::move(outgoing.tx), std::move(incoming.rx)));
  shared->pumps.spawn(outgoing_pump(shared, std::move(outgoing.rx)));
  shared->pumps.spawn(incoming_pump(shared, std::move(incoming.tx)));
  return socket;
}

DatagramSocket::~DatagramSocket() { close(); }

void DatagramSocket::try_send(ByteView datagram) {
  Bytes b = shared_->sent.take();
  b.assign(datagram.begin(), datagram.end());
  shared_->pending.fetch_add(1, std::memory_order_relaxed);
  if (!out_.try_send(std::move(b))) shared_->pending.fetch_sub(1, std::memory_order_relaxed);
}

void DatagramSocket::send_now(std::span<const ByteView> datagrams) {
  std::size_t done = 0;
  // Only this caller adds to `pending`: once it is 0, the pump holds nothing
  // that these could overtake.
  if (!datagrams.empty() && !out_.closed() && shared_->pending.load(std::memory_order_acquire) == 0) {
    done = shared_->path->send_batch(datagrams);
    shared_->attempts.fetch_add(done + (done < datagrams.size() ? 1 : 0), std::memory_order_relaxed);
  }
  for (std::size_t i = done; i < datagrams.size(); ++i) try_send(datagrams[i]);
}

std::uint16_t DatagramSocket::source_port() const { return epoch_ ? epoch_->source_port() : 1; }

boost::asio::awaitable<std::optional<ReceivedDatagram>> DatagramSocket::receive() {
  auto data = co_await in_.receive();
  if (!data) co_return std::nullopt;
  co_return ReceivedDatagram{std::move(*data), source_port()};
}

std::optional<ReceivedDatagram> DatagramSocket::try_receive() {
  auto data = in_.try_receive();
  if (!data) return std::nullopt;
  return ReceivedDatagram{std::move(*data), source_port()};
}

SendCounters DatagramSocket::counters() const {
  return SendCounters{shared_->attempts.load(), shared_->lost.load()};
}

void DatagramSocket::close() {
  // The outgoing pump still sends what is queued (a final close packet),
  // then ends the path.
  out_.close();
  in_.close();
}

std::size_t DatagramSocket::running_pumps() const { return shared_->pumps.running(); }

}  // namespace varko::transport
