// Outside text the device reads about itself and about the service's time:
// os-release, host names, HTTP dates and delays. Whatever clean() gives must
// already be clean.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varko/api/http_date.hpp"
#include "varko/api/machine.hpp"
#include "varko/base/encoding.hpp"

using namespace varko::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto os = parse_os_release(text)) (void)clean(*os);
  if (auto c = clean(text)) {
    if (!varko::is_utf8(*c) || clean(*c) != c) std::abort();
  }
  (void)pick_hostname(text, text);
  (void)parse_http_date(text);
  (void)parse_retry_after(text);
  return 0;
}
