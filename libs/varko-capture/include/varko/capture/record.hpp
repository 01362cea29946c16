// The byte protocol between the capture helper and the process that starts
// it: one capture unit record per H.264 access unit on the helper's standard
// output, and the key-frame request byte "k" on its standard input.
//
//   offset 0  u32 LE  length of the payload (1..16 MiB)
//   offset 4  u8      key (any value but 0 means a key frame)
//   offset 5  u64 LE  presentation time in microseconds
//   offset 13         payload: the access unit in Annex B form, every NAL
//                     unit preceded by the four-byte start code 00 00 00 01
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varko::capture::record {

inline constexpr std::size_t kHeaderSize = 13;
inline constexpr std::uint32_t kMaxPayload = 16u * 1024 * 1024;
inline constexpr std::uint8_t kKeyRequest = 0x6B;  // "k"

struct Header {
  std::uint32_t length = 0;
  bool key = false;
  std::uint64_t pts_us = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

std::array<std::uint8_t, kHeaderSize> encode(const Header& h);
// Any 13 bytes decode; whether the length can be accepted is a separate check.
Header decode(std::span<const std::uint8_t, kHeaderSize> bytes);
inline bool length_ok(std::uint32_t length) { return length >= 1 && length <= kMaxPayload; }

// Whether a chunk read from standard input asks for a key frame: one request
// however many "k" bytes it holds; other bytes mean nothing.
bool asks_key(std::span<const std::uint8_t> chunk);

// Appends the Annex B access unit `unit` to `out` with every three-byte start
// code (00 00 01) written as the four-byte one, in the pass that copies it;
// every other byte as it is.
void append_long_start_codes(std::span<const std::uint8_t> unit, std::vector<std::uint8_t>& out);

}  // namespace varko::capture::record
