#include "varko/peer/fragment.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace varko::proto {
// A borrowed byte string, written only.
template <>
struct Codec<cbor::ByteView> {
  static void encode(cbor::Writer& w, cbor::ByteView v) { w.bytes(v); }
};
}  // namespace varko::proto

namespace varko::peer {

namespace {

// Encode-only twin of Video that borrows its data, so that every fragment is
// encoded once, straight from the frame's bytes. The same field names give
// the same canonical bytes as Datagram{Video{...}}.
struct VideoOut {
  static constexpr std::string_view wire_name = "video";
  std::uint32_t mon = 0;
  std::uint64_t frame = 0;
  std::uint16_t frag = 0;
  std::uint16_t nfrag = 0;
  bool key = false;
  std::uint64_t pts_us = 0;
  ByteView data;
  static constexpr auto fields() {
    return std::tuple{proto::field("mon", &VideoOut::mon),     proto::field("frame", &VideoOut::frame),
                      proto::field("frag", &VideoOut::frag),   proto::field("nfrag", &VideoOut::nfrag),
                      proto::field("key", &VideoOut::key),     proto::field("pts_us", &VideoOut::pts_us),
                      proto::field("data", &VideoOut::data)};
  }
};

constexpr std::size_t kProbeData = 256;

VideoOut from_meta(const FrameMeta& m) { return VideoOut{m.mon, m.frame, 0, 0, m.key, m.pts_us, {}}; }

void encode_into(Bytes& out, const VideoOut& v) {
  proto::cbor::Writer w(out);
  w.map(1);
  w.text(VideoOut::wire_name);
  proto::Codec<VideoOut>::encode(w, v);
}

FragmentError wire_error(WireError e) { return FragmentError{FragmentError::Kind::Wire, e, 0, 0}; }

}  // namespace

std::string text(const FragmentError& e) {
  switch (e.kind) {
    case FragmentError::Kind::Wire:
      return text(e.wire);
    case FragmentError::Kind::EmptyFrame:
      return "fotograma vacío";
    case FragmentError::Kind::NoRoom:
      return fmt::format("presupuesto de {} B por datagrama: no cabe ni la cabecera", e.size);
    case FragmentError::Kind::TooManyFragments:
      return fmt::format("fotograma de {} B: con {} B por fragmento supera {} fragmentos", e.size, e.budget,
                         kMaxFragments);
  }
  return "fotograma no fragmentable";
}

Result<std::size_t, FragmentError> video_payload_budget(const FrameMeta& meta, std::size_t max_payload) {
  const std::size_t dgram = std::min(max_payload, kMaxDatagramMessage);
  // The probe has the widest heads any fragment of a valid frame can need:
  // frag and nfrag up to 1024 and data lengths 256..1400 all take 3 bytes.
  static constexpr std::array<std::uint8_t, kProbeData> zeros{};
  VideoOut probe = from_meta(meta);
  probe.frag = kMaxFragments - 1;
  probe.nfrag = kMaxFragments;
  probe.data = zeros;
  Bytes enc;
  encode_into(enc, probe);
  if (enc.size() > kMaxDatagramMessage) return err(wire_error(WireError::too_large(enc.size(), kMaxDatagramMessage)));
  const std::size_t overhead = enc.size() - kProbeData;
  if (dgram <= overhead) return err(FragmentError{FragmentError::Kind::NoRoom, {}, dgram, 0});
  return std::min(dgram - overhead, kMaxFragmentData);
}

Result<std::vector<Bytes>, FragmentError> fragment_video(const FrameMeta& meta, ByteView data,
                                                         std::size_t max_payload) {
  if (data.empty()) return err(FragmentError{FragmentError::Kind::EmptyFrame, {}, 0, 0});
  VARKO_TRY(const std::size_t budget, video_payload_budget(meta, max_payload));
  const std::size_t n = (data.size() + budget - 1) / budget;
  if (n > kMaxFragments) {
    return err(FragmentError{FragmentError::Kind::TooManyFragments, {}, data.size(), budget});
  }
  const std::size_t dgram = std::min(max_payload, kMaxDatagramMessage);
  std::vector<Bytes> out(n);
  VideoOut v = from_meta(meta);
  v.nfrag = static_cast<std::uint16_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t begin = i * budget;
    v.frag = static_cast<std::uint16_t>(i);
    v.data = data.subspan(begin, std::min(budget, data.size() - begin));
    // The rules of the datagram family's validate, on the fields as cut.
    if (v.frag >= v.nfrag || v.nfrag == 0 || v.nfrag > kMaxFragments) {
      return err(wire_error(WireError::field("video.frag/nfrag")));
    }
    if (v.data.empty() || v.data.size() > kMaxFragmentData) return err(wire_error(WireError::field("video.data")));
    Bytes& enc = out[i];
    enc.reserve(dgram);
    encode_into(enc, v);
    if (enc.size() > kMaxDatagramMessage) {
      return err(wire_error(WireError::too_large(enc.size(), kMaxDatagramMessage)));
    }
    if (enc.size() > dgram) return err(wire_error(WireError::too_large(enc.size(), dgram)));
  }
  return out;
}

}  // namespace varko::peer
