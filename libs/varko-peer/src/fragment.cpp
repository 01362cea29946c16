#include "varko/peer/fragment.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "copy_piece.hpp"
#include "video_wire.hpp"

namespace varko::peer {

namespace {

using VideoOut = detail::VideoWire;

constexpr std::size_t kProbeData = 256;

VideoOut from_meta(const FrameMeta& m) { return VideoOut{m.mon, m.frame, 0, 0, m.key, m.pts_us, {}}; }

void encode_into(Bytes& out, const VideoOut& v) { detail::encode_video(out, v); }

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

Result<void, FragmentError> fragment_video_into(VideoFragments& out, const FrameMeta& meta, ByteView data,
                                                std::size_t max_payload) {
  // Empty as seen from outside; the bytes' buffer keeps its size (below).
  out.ends_.clear();
  if (data.empty()) return err(FragmentError{FragmentError::Kind::EmptyFrame, {}, 0, 0});
  VARKO_TRY(const std::size_t budget, video_payload_budget(meta, max_payload));
  const std::size_t n = (data.size() + budget - 1) / budget;
  if (n > kMaxFragments) {
    return err(FragmentError{FragmentError::Kind::TooManyFragments, {}, data.size(), budget});
  }
  const std::size_t dgram = std::min(max_payload, kMaxDatagramMessage);
  auto fail = [&out](FragmentError e) {
    out.clear();
    return err(std::move(e));
  };
  VideoOut v = from_meta(meta);
  v.nfrag = static_cast<std::uint16_t>(n);
  // What surrounds the data is the same in every fragment but for the data's
  // length head (the last fragment may be shorter) and the value of "frag",
  // the first key after the data: both are made once here, and each
  // fragment is its head, its data, "frag" with its index and the rest.
  const std::size_t last_size = data.size() - (n - 1) * budget;
  const detail::VideoAround full = detail::video_around(v, budget);
  const detail::VideoAround last = detail::video_around(v, last_size);
  static constexpr std::uint8_t kFragKey[] = {0x64, 'f', 'r', 'a', 'g'};
  // `after` starts with "frag" and the one-byte head of frag 0.
  const std::size_t tail_at = sizeof kFragKey + 1;
  const std::uint8_t* tail = full.after.data() + tail_at;
  const std::size_t tail_size = full.after_size - tail_at;
  // Heads take at most dgram - budget bytes per fragment. The buffer keeps
  // its size from frame to frame, so that it is not cleared again each time;
  // it has kRoom bytes to spare at its end, because the heads are copied
  // whole (a fixed size, copied inline) and what follows overwrites the rest.
  constexpr std::size_t kRoom = detail::VideoAround::kRoom;
  const std::size_t room = data.size() + n * (dgram - std::min(dgram, budget)) + kRoom;
  if (out.bytes_.size() < room) out.bytes_.resize(room);
  out.ends_.reserve(n);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t begin = i * budget;
    v.frag = static_cast<std::uint16_t>(i);
    v.data = data.subspan(begin, std::min(budget, data.size() - begin));
    // The rules of the datagram family's validate, on the fields as cut.
    if (v.frag >= v.nfrag || v.nfrag == 0 || v.nfrag > kMaxFragments) {
      return fail(wire_error(WireError::field("video.frag/nfrag")));
    }
    if (v.data.empty() || v.data.size() > kMaxFragmentData) return fail(wire_error(WireError::field("video.data")));
    const detail::VideoAround& around = i + 1 == n ? last : full;
    const std::size_t frag_head_size = i < 24 ? 1 : i <= 0xFF ? 2 : 3;  // i < 1024
    const std::size_t size =
        around.before_size + v.data.size() + sizeof kFragKey + frag_head_size + tail_size;
    if (size > kMaxDatagramMessage) return fail(wire_error(WireError::too_large(size, kMaxDatagramMessage)));
    if (size > dgram) return fail(wire_error(WireError::too_large(size, dgram)));
    // The budget leaves room for the widest heads; grown if ever not.
    if (out.bytes_.size() < at + size + kRoom) out.bytes_.resize(at + size + kRoom);
    std::uint8_t* p = out.bytes_.data() + at;
    std::memcpy(p, around.before.data(), kRoom);
    p += around.before_size;
    detail::copy_piece(p, v.data.data(), v.data.size());
    p += v.data.size();
    std::memcpy(p, kFragKey, sizeof kFragKey);
    p += sizeof kFragKey;
    p += proto::cbor::encode_head(p, proto::cbor::Major::Unsigned, i);
    std::memcpy(p, tail, kRoom - tail_at);
    at += size;
    out.ends_.push_back(at);
  }
  return {};
}

Result<VideoFragments, FragmentError> fragment_video(const FrameMeta& meta, ByteView data, std::size_t max_payload) {
  VideoFragments out;
  VARKO_TRY_VOID(fragment_video_into(out, meta, data, max_payload));
  return out;
}

}  // namespace varko::peer
