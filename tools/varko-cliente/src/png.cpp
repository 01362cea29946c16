#include "varko/client/png.hpp"

#include <zlib.h>

#include <array>
#include <string>

namespace varko::client {

namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(std::vector<std::uint8_t>& out, const char (&type)[5], std::span<const std::uint8_t> data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
  put32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> encode_png(const Picture& p) {
  if (p.width == 0 || p.height == 0 || p.width > 16384 || p.height > 16384) {
    return err(std::string("imagen sin tamaño válido"));
  }
  const std::size_t row = std::size_t{p.width} * 3;
  if (p.rgb.size() != row * p.height) return err(std::string("la imagen no tiene los bytes de su tamaño"));

  // Each row starts with its filter byte (0, none).
  std::vector<std::uint8_t> raw;
  raw.reserve((row + 1) * p.height);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    raw.push_back(0);
    const auto* line = p.rgb.data() + row * y;
    raw.insert(raw.end(), line, line + row);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    return err(std::string("zlib no pudo comprimir la imagen"));
  }
  packed.resize(packed_size);

  std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, p.width);
  put32(header, p.height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, truecolour, deflate, no filter set, no interlace
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace varko::client
