// Relayed ICE payloads come from the peer through the signalling service: the
// first byte picks the kind, the rest is the payload. Whatever decodes must
// encode back to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "varko/transport/ice_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varko::transport;
  if (size == 0) return 0;
  const auto kind = static_cast<SignalKind>(data[0] % 3);
  const varko::ByteView payload(data + 1, size - 1);
  auto msg = IceMessage::decode(kind, payload);
  if (!msg) return 0;
  auto again = IceMessage::encode(*msg);
  if (!again || again->second.size() != payload.size() ||
      !std::equal(payload.begin(), payload.end(), again->second.begin()))
    std::abort();
  return 0;
}
