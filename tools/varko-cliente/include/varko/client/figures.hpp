// The figures the main job prints: rates, percentiles and the latency of a
// frame from its capture to its arrival.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varko::client {

// The nearest-rank percentile (0 < pct <= 100) of the values; none when
// there are none.
std::optional<std::uint64_t> percentile(std::vector<std::uint64_t> values, unsigned pct);

// Events per second over a span; 0 for an empty span.
double per_second(std::uint64_t count, std::chrono::microseconds span);

// Megabytes (10^6 bytes) per second over a span; 0 for an empty span.
double mb_per_second(std::uint64_t bytes, std::chrono::microseconds span);

// A frame's age on arrival: its presentation time is the monotonic clock of
// the capture on the host, so on one machine now − pts is the time from
// capture to arrival. None when the two cannot be on one clock (pts in the
// future, or more than a minute old).
std::optional<std::uint64_t> frame_latency_us(std::uint64_t pts_us, std::uint64_t now_us);

// Milliseconds with one decimal ("12.3 ms").
std::string millis(std::uint64_t us);

}  // namespace varko::client
