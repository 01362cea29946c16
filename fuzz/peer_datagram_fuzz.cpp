// Decoding one datagram message: whatever decodes is valid and encodes back to
// exactly the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "varko/peer/msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varko::peer;
  const ByteView in(data, size);
  auto m = decode<Datagram>(in);
  if (!m) return 0;
  if (!validate(*m)) std::abort();
  const Bytes again = encode(*m);
  if (again.size() != size || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
  return 0;
}
