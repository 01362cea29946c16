// A peer's certificate as it arrives in the TLS handshake: the SPKI is taken
// out of it and, for a device key, its P-256 point. A point that is returned
// is the uncompressed point that ends the SPKI.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "varko/transport/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varko;
  using namespace varko::transport;
  const ByteView in(data, size);
  auto check_point = [](ByteView spki) {
    auto point = public_point(spki);
    if (!point) return;
    if (spki.size() < 65 || (*point)[0] != 0x04 || !std::equal(point->begin(), point->end(), spki.end() - 65))
      std::abort();
  };
  // The same bytes as a certificate and as an SPKI on its own.
  if (auto spki = spki_of(in)) {
    if (spki->empty() || spki->size() > size) std::abort();
    check_point(*spki);
  }
  check_point(in);
  return 0;
}
