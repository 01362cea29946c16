// The `video` datagram message in borrowed form, shared by the fragmenter
// (which encodes straight from the frame's bytes) and the fast decoder of the
// reassembler (which reads the data in place).
#pragma once

#include <array>
#include <cstring>
#include <string_view>

#include "varko/peer/msg_datagram.hpp"
#include "varko/peer/reassemble.hpp"

namespace varko::proto {
// A borrowed byte string.
template <>
struct Codec<cbor::ByteView> {
  static void encode(cbor::Writer& w, cbor::ByteView v) { w.bytes(v); }
  static bool decode(cbor::Reader& r, cbor::ByteView& v) { return r.bytes_view(v); }
};
}  // namespace varko::proto

namespace varko::peer::detail {

using VideoWire = VideoView;

// The bytes of the datagram message {"video": v} around its data: `before`
// ends with the data's length head, `after` follows the data. They are the
// bytes the generic canonical encoder writes (the keys in their canonical
// order: by length, then bytewise), written straight into two small arrays
// instead of one call of the writer per item.
struct VideoAround {
  static constexpr std::size_t kRoom = 64;
  std::array<std::uint8_t, kRoom> before{};
  std::array<std::uint8_t, kRoom> after{};
  std::size_t before_size = 0;
  std::size_t after_size = 0;
};

inline VideoAround video_around(const VideoWire& v, std::size_t data_size) {
  using proto::cbor::Major;
  VideoAround a;
  std::uint8_t* p = a.before.data();
  auto key = [&p](std::string_view k) {
    p += proto::cbor::encode_head(p, Major::TextString, k.size());
    std::memcpy(p, k.data(), k.size());
    p += k.size();
  };
  auto uint = [&p](std::uint64_t n) { p += proto::cbor::encode_head(p, Major::Unsigned, n); };
  p += proto::cbor::encode_head(p, Major::Map, 1);
  key(VideoWire::wire_name);
  p += proto::cbor::encode_head(p, Major::Map, 7);
  key("key");
  *p++ = v.key ? 0xF5 : 0xF4;
  key("mon");
  uint(v.mon);
  key("data");
  p += proto::cbor::encode_head(p, Major::ByteString, data_size);
  a.before_size = static_cast<std::size_t>(p - a.before.data());
  p = a.after.data();
  key("frag");
  uint(v.frag);
  key("frame");
  uint(v.frame);
  key("nfrag");
  uint(v.nfrag);
  key("pts_us");
  uint(v.pts_us);
  a.after_size = static_cast<std::size_t>(p - a.after.data());
  return a;
}

// Appends the datagram message {"video": v} to `out`.
inline void encode_video(Bytes& out, const VideoWire& v) {
  const VideoAround a = video_around(v, v.data.size());
  out.insert(out.end(), a.before.begin(), a.before.begin() + static_cast<std::ptrdiff_t>(a.before_size));
  out.insert(out.end(), v.data.begin(), v.data.end());
  out.insert(out.end(), a.after.begin(), a.after.begin() + static_cast<std::ptrdiff_t>(a.after_size));
}

}  // namespace varko::peer::detail
