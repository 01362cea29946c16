// The `video` datagram message in borrowed form, shared by the fragmenter
// (which encodes straight from the frame's bytes) and the fast decoder of the
// reassembler (which reads the data in place).
#pragma once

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

// Appends the datagram message {"video": v} to `out`.
inline void encode_video(Bytes& out, const VideoWire& v) {
  proto::cbor::Writer w(out);
  w.map(1);
  w.text(VideoWire::wire_name);
  proto::Codec<VideoWire>::encode(w, v);
}

}  // namespace varko::peer::detail
