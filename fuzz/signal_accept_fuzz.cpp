// Received signalling frames as the client takes them in: the answer to its
// HELLO, then every further message of the connection, then its timers and
// its end. The input is a sequence of messages, each a two-byte big-endian
// length and that many bytes. Nothing may crash, and requests and sessions
// never outlive the connection.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <spdlog/spdlog.h>

#include "varko/device/software_key.hpp"
#include "varko/proto/keys.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/signal/exchange.hpp"

namespace {

using namespace varko;
using namespace varko::signal;

class FixedWall final : public device::TimeSource {
 public:
  std::uint64_t wall() const override { return 1'700'000'000; }
  std::optional<device::MonoReading> mono() const override { return std::nullopt; }
};

struct World {
  rt::Runtime runtime{1};
  std::shared_ptr<rt::FakeClock> timers = std::make_shared<rt::FakeClock>();
  device::DeviceKeyHandle key;
  std::shared_ptr<SharedKeyRing> ring;
  std::optional<SignedClock> clock;
  std::optional<rt::Receiver<client::Event>> events;
  std::optional<TaskCore> core;

  World() {
    spdlog::set_level(spdlog::level::off);
    SecretBytes scalar(Bytes(32, 0x42));
    key = std::make_shared<device::SoftwareKey>(std::move(*device::SoftwareKey::from_signing_key(scalar)));
    proto::Anchor root{"root", {}};
    root.key.fill(7);
    ring = std::make_shared<SharedKeyRing>(proto::KeyRing({root}));
    auto mono = device::MonotonicClock::open(key, "/nonexistent/varko-fuzz/clock.hwm", std::make_unique<FixedWall>());
    TimeReadings readings;
    readings.tick = [t = timers] {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->now().time_since_epoch()).count();
      return Tick{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
    };
    clock.emplace(std::move(*mono), ring, readings);
    auto [etx, erx] = rt::unbounded<client::Event>();
    events.emplace(std::move(erx));
    auto hello = rt::watch<std::optional<client::HelloInfo>>(std::nullopt);
    core.emplace(client::Config::make("wss://127.0.0.1/", "fuzz", ring, *clock), key, ServerClock(readings),
                 GuardRuntime{runtime.executor(), timers}, std::move(etx), std::move(hello.tx));
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  // Every input is a fresh client: its first request id is 1.
  w.core->ids = RequestIds{};
  w.core->nonces = NoncePool{};
  Connection conn(*w.core, w.timers->now());
  const rt::Instant now = w.timers->now();
  bool hello_done = false;
  auto hello = conn.hello(now);
  if (!hello) std::abort();
  std::size_t i = 0;
  while (i + 2 <= size) {
    const std::size_t len = (std::size_t{data[i]} << 8) | data[i + 1];
    i += 2;
    const std::size_t take = std::min(len, size - i);
    WsMessage m{WsMessage::Kind::Binary, Bytes(data + i, data + i + take), {}};
    i += take;
    if (!hello_done) {
      auto step = conn.on_hello_message(m, now);
      if (step.kind == HelloStep::Kind::End) break;
      hello_done = step.kind == HelloStep::Kind::Connected;
      continue;
    }
    auto step = conn.on_message(m, now);
    if (step.end) break;
  }
  conn.on_ping_tick(now);
  conn.on_housekeeping(now + std::chrono::seconds(11));
  conn.finish();
  if (conn.pending() != 0 || conn.sessions() != 0) std::abort();
  while (w.events->try_receive()) {
  }
  return 0;
}
