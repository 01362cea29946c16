// File transfer messages: one file stream per transfer, opened by the sending
// side (the viewer); the host answers on the same stream.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "varko/base/result.hpp"
#include "varko/peer/message.hpp"

namespace varko::peer {

using Tid = std::array<std::uint8_t, 16>;     // transfer id, random
using Sha256 = std::array<std::uint8_t, 32>;  // digest of the whole file

inline constexpr std::size_t kMaxChunk = 65536;
inline constexpr std::size_t kMaxFileReason = 64;

struct Offer {
  static constexpr std::string_view wire_name = "offer";
  Tid tid{};
  std::string name;  // valid_file_name
  std::uint64_t size = 0;
  static constexpr auto fields() {
    return std::tuple{proto::field("tid", &Offer::tid), proto::field("name", &Offer::name),
                      proto::field("size", &Offer::size)};
  }
  friend bool operator==(const Offer&, const Offer&) = default;
};

// The host wants the bytes from `off` on (never beyond the offered size).
struct Accept {
  static constexpr std::string_view wire_name = "accept";
  Tid tid{};
  std::uint64_t off = 0;
  static constexpr auto fields() { return std::tuple{proto::field("tid", &Accept::tid), proto::field("off", &Accept::off)}; }
  friend bool operator==(const Accept&, const Accept&) = default;
};

struct Reject {
  static constexpr std::string_view wire_name = "reject";
  Tid tid{};
  std::string reason;  // 1..64 bytes
  static constexpr auto fields() {
    return std::tuple{proto::field("tid", &Reject::tid), proto::field("reason", &Reject::reason)};
  }
  friend bool operator==(const Reject&, const Reject&) = default;
};

struct Chunk {
  static constexpr std::string_view wire_name = "chunk";
  Tid tid{};
  std::uint64_t off = 0;
  Bytes data;  // 1..65536 bytes; off + size must not pass 2^64 - 1
  static constexpr auto fields() {
    return std::tuple{proto::field("tid", &Chunk::tid), proto::field("off", &Chunk::off),
                      proto::field("data", &Chunk::data)};
  }
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

struct End {
  static constexpr std::string_view wire_name = "end";
  Tid tid{};
  Sha256 sha256{};
  static constexpr auto fields() { return std::tuple{proto::field("tid", &End::tid), proto::field("sha256", &End::sha256)}; }
  friend bool operator==(const End&, const End&) = default;
};

struct Close {
  static constexpr std::string_view wire_name = "close";
  Tid tid{};
  bool ok = false;
  std::string reason;  // 0..64 bytes; empty when ok
  static constexpr auto fields() {
    return std::tuple{proto::field("tid", &Close::tid), proto::field("ok", &Close::ok),
                      proto::field("reason", &Close::reason)};
  }
  friend bool operator==(const Close&, const Close&) = default;
};

using FileMsg = std::variant<Offer, Accept, Reject, Chunk, End, Close>;

template <>
struct MessageFamily<FileMsg> {
  static constexpr std::size_t kFrameLimit = kMaxChunk + 256;
  static constexpr bool kHoldsSecrets = false;
};

Result<void, WireError> validate(const FileMsg& m);

// A file name without folder part: 1..255 bytes of valid UTF-8, not "." or
// "..", no '/' or '\', no control character (U+0000..U+001F, U+007F,
// U+0080..U+009F). Everything else passes.
bool valid_file_name(std::string_view name);

}  // namespace varko::peer
