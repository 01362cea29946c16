#include "varko/capture/record.hpp"

#include <algorithm>
#include <cstring>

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

void append_long_start_codes(std::span<const std::uint8_t> unit, std::vector<std::uint8_t>& out) {
  const std::uint8_t* const begin = unit.data();
  const std::uint8_t* const end = begin + unit.size();
  out.reserve(out.size() + unit.size() + 16);
  const std::uint8_t* copied = begin;  // what is in `out` already
  const std::uint8_t* at = begin;
  while (at < end) {
    const auto* one = static_cast<const std::uint8_t*>(std::memchr(at, 1, static_cast<std::size_t>(end - at)));
    if (one == nullptr) break;
    const auto i = one - begin;
    // 00 00 01 not preceded by another 00: a short start code.
    if (i >= 2 && one[-1] == 0 && one[-2] == 0 && (i == 2 || one[-3] != 0)) {
      out.insert(out.end(), copied, one - 2);
      out.push_back(0);
      copied = one - 2;
    }
    at = one + 1;
  }
  out.insert(out.end(), copied, end);
}

}  // namespace varko::capture::record
