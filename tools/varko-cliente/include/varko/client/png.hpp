// A small PNG writer: 8-bit RGB, no interlace, every row filtered "none",
// one zlib stream in one IDAT chunk.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "varko/base/result.hpp"

namespace varko::client {

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3 bytes, rows top to bottom
};

// The PNG file of the picture; fails for an empty picture or one whose bytes
// do not match its size.
Result<std::vector<std::uint8_t>, std::string> encode_png(const Picture& picture);

}  // namespace varko::client
