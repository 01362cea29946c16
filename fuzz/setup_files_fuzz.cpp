// The agent's status file and the installer's configuration as the installer
// decodes them: whatever decodes as a status keeps the keys a status must
// have, and the decoders never crash on any bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varko/setup/agent_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varko::setup;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = decodeStatus(text)) {
    if (text.find("\"device\"") == std::string_view::npos) std::abort();
    if (s->pairing && text.find("\"state\"") == std::string_view::npos) std::abort();
  }
  if (auto c = decodeConfig(text)) {
    if (text.find("\"root\"") == std::string_view::npos) std::abort();
  }
  return 0;
}
