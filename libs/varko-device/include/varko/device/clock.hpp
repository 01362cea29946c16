// The device's trusted clock: a Unix-time estimate that never runs below the
// system clock and never goes backwards, raised by server times verified
// elsewhere and by a high-water mark read at start-up from a file sealed with
// the device key ("clock.hwm"). Winding the computer's clock back does not
// wind it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "varko/base/result.hpp"
#include "varko/device/device_key.hpp"
#include "varko/proto/canonical.hpp"

namespace varko::device {

inline constexpr std::string_view kClockFileName = "clock.hwm";
inline constexpr std::uint64_t kMaxClockFile = 4096;
inline constexpr std::string_view kHwmType = "vkhwm";

// A monotonic reading: which boot of the machine, and whole seconds counted
// within that boot only.
struct MonoReading {
  std::string boot;
  std::uint64_t secs = 0;
  bool operator==(const MonoReading&) const = default;
};

// Where the clock takes its readings from; tests pass their own.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // The system clock in whole seconds since the Unix epoch (0 before 1970).
  virtual std::uint64_t wall() const = 0;
  // A monotonic reading, or none where the platform gives none.
  virtual std::optional<MonoReading> mono() const = 0;
};

// The system clock; no monotonic reading.
class SystemTimeSource final : public TimeSource {
 public:
  std::uint64_t wall() const override;
  std::optional<MonoReading> mono() const override { return std::nullopt; }
};

// The claims of the sealed clock file.
struct HwmClaims {
  std::string typ;  // "vkhwm"
  std::string dev;  // the dev_id of the device that sealed it
  std::uint64_t est = 0;
  std::uint64_t sts = 0;
  std::string boot;
  std::uint64_t mono = 0;

  static constexpr auto fields() {
    return std::tuple{proto::field("typ", &HwmClaims::typ), proto::field("dev", &HwmClaims::dev),
                      proto::field("est", &HwmClaims::est), proto::field("sts", &HwmClaims::sts),
                      proto::field("boot", &HwmClaims::boot), proto::field("mono", &HwmClaims::mono)};
  }
  bool operator==(const HwmClaims&) const = default;
};

// Not synchronised: its one owner calls it under its own lock.
class MonotonicClock {
 public:
  // Reads the sealed file at `path`, if any. A missing file, or one that is
  // not a regular file, too large, not sealed by this device's key or not a
  // clock record, is ignored and the clock starts from the system clock. Only
  // a file that exists but cannot be read fails (Io).
  static Result<MonotonicClock, Error> open(DeviceKeyHandle key, std::filesystem::path path,
                                            std::unique_ptr<TimeSource> source);

  // The current estimate in Unix seconds; never smaller than an earlier one.
  std::uint64_t now();

  // Takes a server time that the caller has verified; returns the new now().
  std::uint64_t observe_verified_sts(std::uint64_t sts);

  const std::filesystem::path& path() const { return path_; }
  const DeviceKeyHandle& key() const { return key_; }

 private:
  MonotonicClock(DeviceKeyHandle key, std::filesystem::path path, std::unique_ptr<TimeSource> source)
      : key_(std::move(key)), path_(std::move(path)), source_(std::move(source)) {}

  DeviceKeyHandle key_;
  std::filesystem::path path_;
  std::unique_ptr<TimeSource> source_;
  std::uint64_t hwm_ = 0;
  std::uint64_t sts_ = 0;
  std::optional<MonoReading> reading_;
};

}  // namespace varko::device
