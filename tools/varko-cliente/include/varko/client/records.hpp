// The video socket's byte stream split back into records: u32 length of the
// access unit, u8 key flag, u64 pts in microseconds (all little-endian), u8
// length n of the session id, the id, the access unit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varko::client {

struct VideoRecord {
  std::string session;
  bool key = false;
  std::uint64_t pts_us = 0;
  std::vector<std::uint8_t> unit;
};

// Access units larger than this break the stream (no screen needs more).
inline constexpr std::uint32_t kMaxUnit = 32u << 20;

class RecordReader {
 public:
  // Appends bytes read from the socket.
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole record, if one is buffered. Once the stream breaks the
  // framing (an empty or over-long id, an over-long unit) it stays broken
  // and gives nothing more.
  std::optional<VideoRecord> next();
  bool broken() const { return broken_; }
  // Bytes held that do not make a whole record yet.
  std::size_t pending() const { return buf_.size() - pos_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  bool broken_ = false;
};

}  // namespace varko::client
