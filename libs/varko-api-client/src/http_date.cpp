#include "varko/api/http_date.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <vector>

namespace varko::api {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> unsigned_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> signed_number(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  auto u = unsigned_number(s);
  if (!u || *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  auto v = static_cast<std::int64_t>(*u);
  return neg ? -v : v;
}

// Days from 1970-01-01 of a proleptic Gregorian date (March-based years).
__int128 days_from_civil(__int128 y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  __int128 era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<__int128>(doe) - 719468;
}

}  // namespace

std::optional<std::uint64_t> parse_http_date(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto sp = text.find(' ', start);
    parts.push_back(text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (parts.size() != 6 || parts[5] != "GMT") return std::nullopt;
  auto day = unsigned_number(parts[1]);
  if (!day) return std::nullopt;
  unsigned month = 0;
  while (month < 12 && kMonths[month] != parts[2]) ++month;
  if (month == 12) return std::nullopt;
  auto year = signed_number(parts[3]);
  if (!year) return std::nullopt;
  std::vector<std::uint64_t> hms;
  std::string_view t = parts[4];
  std::size_t s = 0;
  while (true) {
    auto colon = t.find(':', s);
    auto piece = t.substr(s, colon == std::string_view::npos ? std::string_view::npos : colon - s);
    if (auto n = unsigned_number(piece)) hms.push_back(*n);
    if (colon == std::string_view::npos) break;
    s = colon + 1;
  }
  if (hms.size() != 3 || hms[0] > 23 || hms[1] > 59 || hms[2] > 60) return std::nullopt;
  // The day of the month counts from 1 and is not limited to 1..31; an
  // absurd one is caught by the range checks below.
  if (*day > 1'000'000'000) return std::nullopt;
  __int128 days = days_from_civil(*year, month + 1, 1) + static_cast<__int128>(*day) - 1;
  if (days < 0) return std::nullopt;
  __int128 total = days * 86400 + hms[0] * 3600 + hms[1] * 60 + hms[2];
  if (total > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

std::string format_http_date(std::uint64_t seconds) {
  std::uint64_t days = seconds / 86400;
  std::uint64_t rem = seconds % 86400;
  // civil_from_days
  std::int64_t z = static_cast<std::int64_t>(days) + 719468;
  std::int64_t era = z / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02u:%02u:%02u GMT", std::string(kDays[days % 7]).c_str(), d,
                std::string(kMonths[m - 1]).c_str(), static_cast<long long>(y), static_cast<unsigned>(rem / 3600),
                static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60));
  return buf;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view text) {
  for (char c : text) {
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  }
  return unsigned_number(text);
}

}  // namespace varko::api
