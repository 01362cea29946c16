// The service's answers as the API client reads them: the HTTP/1.1 status
// line and headers, the body, then the headers the client learns from
// ("VK-Nonce", "Date", "Retry-After"), the error and every answer record
// through the strict JSON reader.
#include <cstdint>
#include <cstdlib>

#include "varko/api/client.hpp"
#include "varko/api/device.hpp"
#include "varko/api/http_date.hpp"
#include "varko/api/identity.hpp"
#include "varko/api/unattended.hpp"

using namespace varko;
using namespace varko::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = read_response(ByteView(data, size));
  if (!r) return 0;
  if (auto d = r->header("Date")) {
    if (auto t = parse_http_date(*d)) {
      if (*t < 253402300800ull && parse_http_date(format_http_date(*t)) != *t) std::abort();
    }
  }
  if (auto ra = r->header("Retry-After")) (void)parse_retry_after(*ra);
  (void)r->code();
  (void)r->parse<identity::SessionAnswer>();
  (void)r->parse<RegisteredDevice>();
  (void)r->parse<unattended::Challenge>();
  (void)r->parse<UnattendedStatus>();
  (void)api::device::enroll_error(*r);
  (void)unattended::unattended_error(*r);
  auto e = Resp(*r).ok();
  if (!e) (void)text(e.error());
  return 0;
}
