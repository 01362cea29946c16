#include "varko/peer/fragment.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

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
  // A fragment's size depends on its index only through the width of the
  // head of "frag" (1 byte below 24, 2 below 256, else 3) and on whether it
  // is the last. So the first fragment of each width, and the last, are
  // checked before anything is written; a size only grows with the index,
  // so the first of them that breaks a rule is the first fragment that
  // does, and its error is the one given.
  auto size_of = [&](std::size_t i) {
    const detail::VideoAround& around = i + 1 == n ? last : full;
    const std::size_t frag_head_size = i < 24 ? 1 : i <= 0xFF ? 2 : 3;  // i < 1024
    return around.before_size + (i + 1 == n ? last_size : budget) + sizeof kFragKey + frag_head_size + tail_size;
  };
  auto check = [&](std::size_t i) -> std::optional<FragmentError> {
    // The rules of the datagram family's validate, on the fields as cut.
    const std::size_t piece = i + 1 == n ? last_size : budget;
    if (i >= n || n == 0 || n > kMaxFragments) return wire_error(WireError::field("video.frag/nfrag"));
    if (piece == 0 || piece > kMaxFragmentData) return wire_error(WireError::field("video.data"));
    const std::size_t size = size_of(i);
    if (size > kMaxDatagramMessage) return wire_error(WireError::too_large(size, kMaxDatagramMessage));
    if (size > dgram) return wire_error(WireError::too_large(size, dgram));
    return std::nullopt;
  };
  for (const std::size_t i : {std::size_t{0}, std::size_t{24}, std::size_t{256}}) {
    if (i + 1 >= n) break;
    if (auto e = check(i)) return fail(std::move(*e));
  }
  if (auto e = check(n - 1)) return fail(std::move(*e));
  // The buffer keeps its size from frame to frame, so that it is not
  // cleared again each time; it has kRoom bytes to spare at its end,
  // because the heads are copied whole (a fixed size, copied inline) and
  // what follows overwrites the rest. No fragment's heads are wider than a
  // full one's with the widest head of "frag".
  constexpr std::size_t kRoom = detail::VideoAround::kRoom;
  const std::size_t room = data.size() + n * (full.before_size + sizeof kFragKey + 3 + tail_size) + kRoom;
  if (out.bytes_.size() < room) out.bytes_.resize(room);
  out.ends_.reserve(n);
  std::uint8_t* const start = out.bytes_.data();
  std::uint8_t* p = start;
  const std::uint8_t* from = data.data();
  for (std::size_t i = 0; i < n; ++i) {
    const bool is_last = i + 1 == n;
    const detail::VideoAround& around = is_last ? last : full;
    const std::size_t piece = is_last ? last_size : budget;
    std::memcpy(p, around.before.data(), kRoom);
    p += around.before_size;
    detail::copy_piece(p, from, piece);
    from += piece;
    p += piece;
    std::memcpy(p, kFragKey, sizeof kFragKey);
    p += sizeof kFragKey;
    p += proto::cbor::encode_head(p, proto::cbor::Major::Unsigned, i);
    std::memcpy(p, tail, kRoom - tail_at);
    p += tail_size;
    out.ends_.push_back(static_cast<std::size_t>(p - start));
  }
  return {};
}

Result<VideoFragments, FragmentError> fragment_video(const FrameMeta& meta, ByteView data, std::size_t max_payload) {
  VideoFragments out;
  VARKO_TRY_VOID(fragment_video_into(out, meta, data, max_payload));
  return out;
}

}  // namespace varko::peer
