// The sidecar's reader of the app's command lines: any bytes that are valid
// UTF-8 must either read or be refused, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "varko/base/encoding.hpp"
#include "varko/sidecar/command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!varko::is_utf8(line)) return 0;  // the line reader refuses these first
  auto r = varko::sidecar::proto::parse_command(line);
  if (r.ok()) (void)varko::sidecar::command_name(*r);
  return 0;
}
