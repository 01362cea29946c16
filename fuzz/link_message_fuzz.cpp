// The helper link's message decoder over arbitrary payloads, both ways: a
// decoded command or event encodes to compact JSON that decodes to the same
// message again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "varko/link/msg.hpp"

namespace {

template <class M, class Decode>
void round_trip(const M& m, Decode decode) {
  const std::string text = varko::link::encode(m);
  auto back = decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!back || !(*back == m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varko::link;
  const std::span<const std::uint8_t> payload(data, size);
  if (auto c = decode_cmd(payload)) round_trip(*c, decode_cmd);
  if (auto e = decode_evt(payload)) round_trip(*e, decode_evt);
  return 0;
}
