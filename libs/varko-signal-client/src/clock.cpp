#include "varko/signal/clock.hpp"

#include <time.h>

#include <chrono>
#include <limits>

#include <spdlog/spdlog.h>

namespace varko::signal {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t system_unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

std::uint64_t estimate(const std::pair<Tick, std::uint64_t>& anchor, Tick now) {
  return saturating_add(anchor.second, Tick::whole_secs_between(anchor.first, now));
}

}  // namespace

Tick Tick::now() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0 || ts.tv_sec < 0 || ts.tv_nsec < 0) return Tick{};
  return Tick{static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::uint64_t Tick::whole_secs_between(Tick from, Tick to) {
  if (to <= from) return 0;
  std::uint64_t secs = to.secs - from.secs;
  if (to.nanos < from.nanos) --secs;  // to > from, so secs >= 1 here
  return secs;
}

ServerClock::ServerClock(TimeReadings readings) : state_(std::make_shared<State>()) {
  state_->readings = std::move(readings);
  if (!state_->readings.unix_now) state_->readings.unix_now = &system_unix_now;
}

void ServerClock::observe(std::uint64_t t) const {
  std::lock_guard lock(state_->mu);
  state_->anchor = std::pair{state_->readings.tick(), t};
}

std::uint64_t ServerClock::now() const {
  std::lock_guard lock(state_->mu);
  auto& s = *state_;
  std::uint64_t e = s.anchor ? estimate(*s.anchor, s.readings.tick()) : s.readings.unix_now();
  s.last = std::max(s.last, e);
  return s.last;
}

SignedClock::SignedClock(device::MonotonicClock mono, std::shared_ptr<const SharedKeyRing> ring,
                         TimeReadings readings)
    : state_(std::make_shared<State>(std::move(mono), std::move(ring), std::move(readings))) {}

Result<std::uint64_t, proto::TokenError> SignedClock::observe(proto::ByteView token) const {
  std::lock_guard lock(state_->mu);
  auto& s = *state_;
  const std::uint64_t m = s.mono.now();
  auto verified = s.ring->read([&](const proto::KeyRing& ring) { return proto::verify_time(token, ring, m); });
  if (!verified) return err(std::move(verified).error());
  const std::uint64_t sts = *verified;
  s.mono.observe_verified_sts(sts);
  const Tick now = s.readings.tick();
  if (!s.anchor || estimate(*s.anchor, now) < sts) s.anchor = std::pair{now, sts};
  return sts;
}

std::uint64_t SignedClock::now() const {
  std::lock_guard lock(state_->mu);
  auto& s = *state_;
  if (!s.anchor) return s.mono.now();
  s.last = std::max(s.last, estimate(*s.anchor, s.readings.tick()));
  return s.last;
}

void SignedClock::signed_time(proto::ByteView token) const {
  auto r = observe(token);
  if (!r) spdlog::warn("signaling: hora firmada rechazada err={}", r.error());
}

bool SignedClock::anchored() const {
  std::lock_guard lock(state_->mu);
  return state_->anchor.has_value();
}

}  // namespace varko::signal
