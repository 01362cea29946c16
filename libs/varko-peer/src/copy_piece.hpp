// Copying one fragment's data (up to a datagram's size) into place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varko::peer::detail {

// Copies `n` bytes from `src` to `dst` (the two do not overlap). For pieces
// of one to two kilobytes this beats the library's memcpy, whose general
// entry (size classes, overlap and aliasing checks, a backward loop for some
// address distances) made a frame copied in 1400-byte pieces about 40 %
// slower here, in cache; where the CPU has no 32-byte vectors it is memcpy.
void copy_piece(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

}  // namespace varko::peer::detail
