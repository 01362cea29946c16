// Test support for the signalling client: device keys, the service's signing
// key and key ring, and clocks that only move when the test moves them. The
// timers' FakeClock is also the source of the clocks' ticks, so advancing it
// advances the server clock, the signed clock and every timer together.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "varko/device/clock.hpp"
#include "varko/device/software_key.hpp"
#include "varko/proto/keys.hpp"
#include "varko/proto/testing/service_key.hpp"
#include "varko/rt/clock.hpp"
#include "varko/signal/clock.hpp"
#include "varko/signal/lease_verifier.hpp"

namespace varko::signal::testing {

inline constexpr std::uint64_t kWall = 1'700'000'000;

inline const proto::testing::ServiceKey& root_key() {
  static const proto::testing::ServiceKey k("root", 1);
  return k;
}
inline const proto::testing::ServiceKey& sig_key() {
  static const proto::testing::ServiceKey k("s1", 2);
  return k;
}
inline const proto::testing::ServiceKey& stranger_key() {
  static const proto::testing::ServiceKey k("s9", 9);
  return k;
}

inline std::shared_ptr<SharedKeyRing> make_ring() {
  return std::make_shared<SharedKeyRing>(proto::KeyRing({root_key().anchor()}).with_sig({sig_key().anchor()}));
}

inline device::DeviceKeyHandle device_key(std::uint8_t byte) {
  SecretBytes scalar(Bytes(32, byte));
  return std::make_shared<device::SoftwareKey>(std::move(*device::SoftwareKey::from_signing_key(scalar)));
}

// The system's Unix time as the test sets it.
struct Wall {
  std::uint64_t secs = kWall;
};

class WallSource final : public device::TimeSource {
 public:
  explicit WallSource(std::shared_ptr<Wall> w) : w_(std::move(w)) {}
  std::uint64_t wall() const override { return w_->secs; }
  std::optional<device::MonoReading> mono() const override { return std::nullopt; }

 private:
  std::shared_ptr<Wall> w_;
};

inline Tick tick_of(rt::Instant at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return Tick{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Clocks of one test.
struct TestTime {
  std::shared_ptr<rt::FakeClock> timers = std::make_shared<rt::FakeClock>();
  std::shared_ptr<Wall> wall = std::make_shared<Wall>();

  TimeReadings readings() const {
    TimeReadings r;
    r.tick = [t = timers] { return tick_of(t->now()); };
    r.unix_now = [w = wall] { return w->secs; };
    return r;
  }
  // Moves every clock, the system's Unix time included.
  void advance(std::chrono::seconds d) {
    wall->secs += static_cast<std::uint64_t>(d.count());
    timers->advance(d);
  }
  SignedClock signed_clock(const device::DeviceKeyHandle& key, std::shared_ptr<const SharedKeyRing> ring) const {
    auto mono = device::MonotonicClock::open(key, "/nonexistent/varko-test/clock.hwm",
                                             std::make_unique<WallSource>(wall));
    return SignedClock(std::move(*mono), std::move(ring), readings());
  }
};

inline proto::Bytes time_token(std::uint64_t sts, const proto::testing::ServiceKey& by = sig_key()) {
  return by.seal(proto::TimeClaims{1, sts, by.kid});
}

inline proto::Lease make_lease(std::string sid, std::string viewer, std::string host, std::uint64_t iat,
                               std::uint64_t exp, std::uint64_t abs_exp = 0) {
  proto::Lease l;
  l.sid = std::move(sid);
  l.org = "org";
  l.viewer = std::move(viewer);
  l.host = std::move(host);
  l.vfp = proto::Bytes(32, 1);
  l.hfp = proto::Bytes(32, 2);
  l.authz = "manual";
  l.intent = "control";
  l.iat = iat;
  l.exp = exp;
  l.abs_exp = abs_exp;
  l.mon = 16;
  l.kid = sig_key().kid;
  return l;
}

}  // namespace varko::signal::testing
