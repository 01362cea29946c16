#include "varko/client/figures.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace varko::client {

std::optional<std::uint64_t> percentile(std::vector<std::uint64_t> values, unsigned pct) {
  if (values.empty() || pct == 0 || pct > 100) return std::nullopt;
  std::sort(values.begin(), values.end());
  // Nearest rank: the smallest value with at least pct % of the values at or
  // below it.
  const std::size_t rank = (values.size() * pct + 99) / 100;
  return values[std::max<std::size_t>(rank, 1) - 1];
}

double per_second(std::uint64_t count, std::chrono::microseconds span) {
  if (span.count() <= 0) return 0;
  return static_cast<double>(count) * 1e6 / static_cast<double>(span.count());
}

double mb_per_second(std::uint64_t bytes, std::chrono::microseconds span) {
  return per_second(bytes, span) / 1e6;
}

std::optional<std::uint64_t> frame_latency_us(std::uint64_t pts_us, std::uint64_t now_us) {
  constexpr std::uint64_t kMinute = 60'000'000;
  if (pts_us > now_us || now_us - pts_us > kMinute) return std::nullopt;
  return now_us - pts_us;
}

std::string millis(std::uint64_t us) { return fmt::format("{:.1f} ms", static_cast<double>(us) / 1000.0); }

}  // namespace varko::client
