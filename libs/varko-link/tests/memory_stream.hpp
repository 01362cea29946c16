// Byte ends over memory for the link tests: a reader that hands out its bytes
// in chunks of a chosen size, and a writer that keeps what it was given.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "varko/link/stream.hpp"

namespace varko::link::testing {

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::vector<std::uint8_t> bytes, std::size_t chunk = 1 << 20)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), bytes_.size() - pos_, chunk_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

class MemoryWriter final : public ByteWriter {
 public:
  Result<void, IoError> write(std::span<const std::uint8_t> data) override {
    ++writes;
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  // One write for all the parts, as a descriptor's gathered write.
  Result<void, IoError> write_parts(std::span<const std::span<const std::uint8_t>> parts) override {
    ++writes;
    for (const auto& p : parts) bytes.insert(bytes.end(), p.begin(), p.end());
    return {};
  }
  std::vector<std::uint8_t> bytes;
  std::size_t writes = 0;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A whole frame: header, then the payload.
inline std::vector<std::uint8_t> framed(std::uint8_t kind, const std::vector<std::uint8_t>& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24), kind};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace varko::link::testing
