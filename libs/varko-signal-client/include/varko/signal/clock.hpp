// The signalling client's two clocks, in whole Unix seconds.
//
// ServerClock estimates the service's time for the `iat` of the proofs the
// client signs; it follows every service time that arrives and needs no
// trust. SignedClock is the trusted time of lease checks and session
// deadlines: the device's MonotonicClock until a service-signed time token
// has been verified, then that time plus the time elapsed since.
//
// Elapsed time is read as a Tick of CLOCK_BOOTTIME, the Linux monotonic clock
// that keeps counting while the machine sleeps, so that time spent asleep
// counts towards lease deadlines and a change of the computer's clock does
// not move either clock once it is anchored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "varko/base/result.hpp"
#include "varko/device/clock.hpp"
#include "varko/proto/canonical.hpp"
#include "varko/proto/key_ring.hpp"
#include "varko/signal/lease_verifier.hpp"

namespace varko::signal {

// A reading of the monotonic clock that counts suspend.
struct Tick {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below one billion

  // CLOCK_BOOTTIME; a negative reading is clamped to 0.
  static Tick now();
  // Whole seconds from `from` to `to`; zero when `to` lies before `from`.
  static std::uint64_t whole_secs_between(Tick from, Tick to);
  auto operator<=>(const Tick&) const = default;
};

// Where the clocks read their ticks and the system's Unix time; tests pass
// their own so that time moves only when they say.
struct TimeReadings {
  std::function<Tick()> tick = &Tick::now;
  std::function<std::uint64_t()> unix_now;  // empty: the system clock (0 before 1970)
};

// A source of Unix seconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now() const = 0;
};

// Takes a service-signed time token.
class TimeSink {
 public:
  virtual ~TimeSink() = default;
  virtual void signed_time(proto::ByteView token) const = 0;
};

// A shared handle: copies see one state.
class ServerClock final : public Clock {
 public:
  explicit ServerClock(TimeReadings readings = {});

  // Anchors the estimate at `t` now, replacing any earlier anchor.
  void observe(std::uint64_t t) const;
  // The estimate; never smaller than a value returned before.
  std::uint64_t now() const override;

 private:
  struct State {
    std::mutex mu;
    TimeReadings readings;
    std::optional<std::pair<Tick, std::uint64_t>> anchor;
    std::uint64_t last = 0;
  };
  std::shared_ptr<State> state_;
};

// A shared handle: copies see one state.
class SignedClock final : public Clock, public TimeSink {
 public:
  SignedClock(device::MonotonicClock mono, std::shared_ptr<const SharedKeyRing> ring, TimeReadings readings = {});

  // Verifies a signed time token against the key ring at the trusted time
  // and moves the anchor forward to it; returns the token's time. A refused
  // token changes nothing.
  Result<std::uint64_t, proto::TokenError> observe(proto::ByteView token) const;
  std::uint64_t now() const override;
  // observe(), logging a refused token.
  void signed_time(proto::ByteView token) const override;
  bool anchored() const;

 private:
  struct State {
    State(device::MonotonicClock m, std::shared_ptr<const SharedKeyRing> r, TimeReadings t)
        : mono(std::move(m)), ring(std::move(r)), readings(std::move(t)) {}
    std::mutex mu;
    device::MonotonicClock mono;
    std::shared_ptr<const SharedKeyRing> ring;
    TimeReadings readings;
    std::optional<std::pair<Tick, std::uint64_t>> anchor;
    std::uint64_t last = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace varko::signal
