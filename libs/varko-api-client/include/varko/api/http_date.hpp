// The HTTP date of RFC 9110 (IMF-fixdate), as the service writes it in "Date".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varko::api {

// Whole Unix seconds of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT");
// none for anything else or a date before 1970. The day of the month may be
// written with one digit; the week day is not checked; second 60 is accepted.
std::optional<std::uint64_t> parse_http_date(std::string_view text);

// The IMF-fixdate of whole Unix seconds.
std::string format_http_date(std::uint64_t seconds);

// The delay of "Retry-After" when it is a number of seconds (an optional
// leading "+", then digits, fitting in 64 bits); none for anything else.
std::optional<std::uint64_t> parse_retry_after(std::string_view text);

}  // namespace varko::api
