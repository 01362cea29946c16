// Copying one fragment's data (up to a datagram's size) into place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varko::peer::detail {

// Copies `n` bytes from `src` to `dst` (the two do not overlap). For pieces
// of one to two kilobytes this beats the library's memcpy, whose general
// entry (size classes, overlap and aliasing checks, a backward loop for some
// address distances) costs about as much again as the copy itself at that
// size; where the CPU has no 32-byte vectors it is memcpy.
void copy_piece(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

}  // namespace varko::peer::detail
