#include "varko/transport/ice_socket.hpp"

#include <atomic>
#include <chrono>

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

struct IceSocket::Shared {
  explicit Shared(rt::Executor ex) : pumps(std::move(ex)) {}
  DatagramPathHandle path;
  rt::ClockHandle clock;
  // The pumps outlive the socket: the outgoing one still sends what was
  // queued (a final close packet) and then ends the path, which ends the
  // incoming one. The last of them lets this go.
  rt::TaskGroup pumps;
  std::atomic<std::uint64_t> attempts{0};
  std::atomic<std::uint64_t> lost{0};
};

namespace {

constexpr int kMaxRetries = 8;
constexpr std::uint32_t kMaxConsecutiveLosses = 64;
constexpr auto kRetryPause = 500us;
constexpr auto kReportEvery = 5s;

rt::Task<void> outgoing_pump(std::shared_ptr<IceSocket::Shared> s, rt::Receiver<Bytes> queue) {
  std::uint32_t consecutive_losses = 0;
  std::uint64_t retried = 0, lost = 0;
  rt::Instant last_report = s->clock->now();
  while (auto datagram = co_await queue.receive()) {
    int attempt = 0;
    for (;;) {
      s->attempts.fetch_add(1, std::memory_order_relaxed);
      auto sent = s->path->send(*datagram);
      if (sent) {
        consecutive_losses = 0;
        break;
      }
      if (attempt <= kMaxRetries - 1 && consecutive_losses < kMaxConsecutiveLosses) {
        ++attempt;
        ++retried;
        if (attempt == kMaxRetries) spdlog::debug("envío reintentado sin éxito err={}", sent.error());
        co_await s->clock->sleep_for(kRetryPause);
        continue;
      }
      if (consecutive_losses < UINT32_MAX) ++consecutive_losses;
      ++lost;
      s->lost.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    const rt::Instant now = s->clock->now();
    if ((retried != 0 || lost != 0) && now - last_report >= kReportEvery) {
      spdlog::warn("envíos que el sistema no aceptó a la primera reintentados={} perdidos={}", retried, lost);
      retried = lost = 0;
      last_report = now;
    }
  }
  // Everything queued went out: the path ends with the socket.
  s->path->close();
}
rt::Task<void> incoming_pump(std::shared_ptr<IceSocket::Shared> s, rt::Sender<Bytes> queue) {
  std::array<std::uint8_t, kReceiveBufferSize> buffer{};
  std::uint64_t dropped = 0;
  rt::Instant last_report = s->clock->now();
  for (;;) {
    auto n = co_await s->path->receive(buffer);
    if (!n) co_return;
    if (!queue.try_send(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)))) {
      if (queue.closed()) co_return;
      ++dropped;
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

IceSocket::IceSocket(std::shared_ptr<Shared> shared, std::shared_ptr<PathEpoch> epoch, rt::Sender<Bytes> out,
                     rt::Receiver<Bytes> in)
    : shared_(std::move(shared)), epoch_(std::move(epoch)), out_(std::move(out)), in_(std::move(in)) {}

std::shared_ptr<IceSocket> IceSocket::create(rt::Executor ex, DatagramPathHandle path,
                                             std::shared_ptr<PathEpoch> epoch, rt::ClockHandle clock) {
  auto shared = std::make_shared<Shared>(ex);
  shared->path = std::move(path);
  shared->clock = std::move(clock);
  auto outgoing = rt::bounded<Bytes>(kSocketQueueCapacity);
  auto incoming = rt::bounded<Bytes>(kSocketQueueCapacity);
  std::shared_ptr<IceSocket> socket(
      new IceSocket(shared, std::move(epoch), std::move(outgoing.tx), std::move(incoming.rx)));
  shared->pumps.spawn(outgoing_pump(shared, std::move(outgoing.rx)));
  shared->pumps.spawn(incoming_pump(shared, std::move(incoming.tx)));
  return socket;
}

IceSocket::~IceSocket() { close(); }

void IceSocket::try_send(ByteView datagram) { out_.try_send(Bytes(datagram.begin(), datagram.end())); }

std::uint16_t IceSocket::source_port() const { return epoch_ ? epoch_->source_port() : 1; }

boost::asio::awaitable<std::optional<ReceivedDatagram>> IceSocket::receive() {
  auto data = co_await in_.receive();
  if (!data) co_return std::nullopt;
  co_return ReceivedDatagram{std::move(*data), source_port()};
}

std::optional<ReceivedDatagram> IceSocket::try_receive() {
  auto data = in_.try_receive();
  if (!data) return std::nullopt;
  return ReceivedDatagram{std::move(*data), source_port()};
}

SendCounters IceSocket::counters() const {
  return SendCounters{shared_->attempts.load(), shared_->lost.load()};
}

void IceSocket::close() {
  // The outgoing pump still sends what is queued (a final close packet),
  // then ends the path.
  out_.close();
  in_.close();
}

std::size_t IceSocket::running_pumps() const { return shared_->pumps.running(); }

}  // namespace varko::transport
