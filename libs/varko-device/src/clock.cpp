#include "varko/device/clock.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "io_error.hpp"
#include "varko/base/files.hpp"
#include "varko/proto/cose.hpp"

namespace varko::device {
namespace {

// The claims of a clock file sealed by this device's key, or none.
std::optional<HwmClaims> sealed_claims(const DeviceKey& key, ByteView file) {
  auto parsed = proto::cose::Parsed::parse(file, proto::cose::kAlgEs256);
  if (!parsed || parsed->kid != key.dev_id()) return std::nullopt;
  if (!parsed->verify_es256(key.spki_der())) return std::nullopt;
  auto claims = parsed->claims<HwmClaims>();
  if (!claims || claims->typ != kHwmType || claims->dev != key.dev_id()) return std::nullopt;
  return std::move(*claims);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t SystemTimeSource::wall() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Result<MonotonicClock, Error> MonotonicClock::open(DeviceKeyHandle key, std::filesystem::path path,
                                                   std::unique_ptr<TimeSource> source) {
  MonotonicClock clock(std::move(key), std::move(path), std::move(source));
  auto file = fs::read_file(clock.path_, kMaxClockFile);
  if (file) {
    if (auto claims = sealed_claims(*clock.key_, *file)) {
      clock.hwm_ = std::max(claims->est, claims->sts);
      clock.sts_ = claims->sts;
      clock.reading_ = MonoReading{std::move(claims->boot), claims->mono};
    }
  } else {
    const auto& e = file.error();
    bool ignored = e.not_found() || e.kind == fs::FileError::Kind::NotRegular || e.kind == fs::FileError::Kind::TooLarge;
    if (!ignored) return err(io_error(e));
  }
  clock.now();
  return clock;
}

std::uint64_t MonotonicClock::now() {
  std::uint64_t e = std::max(hwm_, source_->wall());
  if (reading_) {
    auto r = source_->mono();
    if (r && r->boot == reading_->boot && r->secs >= reading_->secs) {
      e = std::max(e, saturating_add(sts_, r->secs - reading_->secs));
    }
  }
  hwm_ = e;
  return e;
}

std::uint64_t MonotonicClock::observe_verified_sts(std::uint64_t sts) {
  if (sts > sts_) {
    sts_ = sts;
    reading_ = source_->mono();
  }
  hwm_ = std::max(hwm_, sts);
  return now();
}

}  // namespace varko::device
