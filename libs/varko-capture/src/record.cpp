#include "varko/capture/record.hpp"

#include <algorithm>

namespace varko::capture::record {

std::array<std::uint8_t, kHeaderSize> encode(const Header& h) {
  std::array<std::uint8_t, kHeaderSize> out{};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(h.length >> (8 * i));
  out[4] = h.key ? 1 : 0;
  for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<std::uint8_t>(h.pts_us >> (8 * i));
  return out;
}

Header decode(std::span<const std::uint8_t, kHeaderSize> b) {
  Header h;
  for (int i = 0; i < 4; ++i) h.length |= static_cast<std::uint32_t>(b[i]) << (8 * i);
  h.key = b[4] != 0;
  for (int i = 0; i < 8; ++i) h.pts_us |= static_cast<std::uint64_t>(b[5 + i]) << (8 * i);
  return h;
}

bool asks_key(std::span<const std::uint8_t> chunk) {
  return std::find(chunk.begin(), chunk.end(), kKeyRequest) != chunk.end();
}

}  // namespace varko::capture::record
