#include "varko/peer/reassemble.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "video_wire.hpp"

namespace varko::peer {

using reassemble::Complete;
using reassemble::KeyframeNeeded;
using reassemble::LossCause;
using reassemble::Lost;

std::size_t Reassembler::pending(std::uint32_t mon) const {
  auto it = mons_.find(mon);
  return it == mons_.end() ? 0 : it->second.pending.size();
}

namespace {

// A frame's buffer is reserved for all of its fragments at once up to this
// size, so that a peer's single fragment cannot reserve much more.
constexpr std::size_t kReserveLimit = 256 * 1024;

// Reads `in` as a fragment written exactly as the fragmenter writes it: the
// canonical key order, every head in its shortest form, every value within
// its field's range, nothing after. Anything else gives none, and the
// generic path then judges it.
class CanonicalVideo {
 public:
  explicit CanonicalVideo(ByteView in) : p_(in.data()), end_(in.data() + in.size()) {}

  std::optional<VideoView> read() {
    VideoView v;
    std::uint64_t mon = 0, frag = 0, nfrag = 0, size = 0;
    static constexpr std::uint8_t kStart[] = {0xA1, 0x65, 'v', 'i', 'd', 'e', 'o', 0xA7, 0x63, 'k', 'e', 'y'};
    if (!literal(kStart) || p_ == end_ || (*p_ != 0xF4 && *p_ != 0xF5)) return std::nullopt;
    v.key = *p_++ == 0xF5;
    static constexpr std::uint8_t kMon[] = {0x63, 'm', 'o', 'n'};
    static constexpr std::uint8_t kData[] = {0x64, 'd', 'a', 't', 'a'};
    if (!literal(kMon) || !head(proto::cbor::Major::Unsigned, mon) || mon > 0xFFFFFFFFu) return std::nullopt;
    if (!literal(kData) || !head(proto::cbor::Major::ByteString, size) ||
        size > static_cast<std::uint64_t>(end_ - p_)) {
      return std::nullopt;
    }
    v.data = ByteView(p_, static_cast<std::size_t>(size));
    p_ += size;
    static constexpr std::uint8_t kFrag[] = {0x64, 'f', 'r', 'a', 'g'};
    static constexpr std::uint8_t kFrame[] = {0x65, 'f', 'r', 'a', 'm', 'e'};
    static constexpr std::uint8_t kNfrag[] = {0x65, 'n', 'f', 'r', 'a', 'g'};
    static constexpr std::uint8_t kPts[] = {0x66, 'p', 't', 's', '_', 'u', 's'};
    if (!literal(kFrag) || !head(proto::cbor::Major::Unsigned, frag) || frag > 0xFFFF || !literal(kFrame) ||
        !head(proto::cbor::Major::Unsigned, v.frame) || !literal(kNfrag) ||
        !head(proto::cbor::Major::Unsigned, nfrag) || nfrag > 0xFFFF || !literal(kPts) ||
        !head(proto::cbor::Major::Unsigned, v.pts_us) || p_ != end_) {
      return std::nullopt;
    }
    v.mon = static_cast<std::uint32_t>(mon);
    v.frag = static_cast<std::uint16_t>(frag);
    v.nfrag = static_cast<std::uint16_t>(nfrag);
    return v;
  }

 private:
  template <std::size_t N>
  bool literal(const std::uint8_t (&bytes)[N]) {
    if (static_cast<std::size_t>(end_ - p_) < N || std::memcmp(p_, bytes, N) != 0) return false;
    p_ += N;
    return true;
  }

  // A head of the given major type in its shortest form.
  bool head(proto::cbor::Major major, std::uint64_t& arg) {
    if (p_ == end_ || (*p_ >> 5) != static_cast<std::uint8_t>(major)) return false;
    const std::uint8_t ai = *p_++ & 0x1F;
    if (ai < 24) {
      arg = ai;
      return true;
    }
    if (ai > 27) return false;
    const std::size_t n = std::size_t{1} << (ai - 24);
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    arg = 0;
    for (std::size_t i = 0; i < n; ++i) arg = arg << 8 | p_[i];
    p_ += n;
    // The shortest form: the value needs all n bytes.
    static constexpr std::uint64_t kLeast[] = {24, 0x100, 0x10000, 0x100000000u};
    return arg >= kLeast[ai - 24];
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace

Result<std::optional<VideoView>, WireError> decode_video_view(ByteView in) {
  if (in.size() > kMaxDatagramMessage) return err(WireError::too_large(in.size(), kMaxDatagramMessage));
  if (in.empty()) return err(WireError::empty());
  auto checks = [](const VideoView& v) -> Result<std::optional<VideoView>, WireError> {
    if (v.nfrag == 0 || v.nfrag > kMaxFragments || v.frag >= v.nfrag) return err(WireError::field("video.frag/nfrag"));
    if (v.data.empty() || v.data.size() > kMaxFragmentData) return err(WireError::field("video.data"));
    return std::optional<VideoView>(v);
  };
  // A fragment as the fragmenter writes it is read in one pass; only other
  // input takes the generic reader and the comparison with its re-encoding.
  if (auto fast = CanonicalVideo(in).read()) return checks(*fast);
  proto::cbor::Reader r(in);
  std::size_t n = 0;
  std::string_view name;
  if (!r.map(n) || n != 1 || !r.text_view(name)) return err(WireError::encoding());
  if (name != VideoView::wire_name) {
    // Any other kind: the generic decoder, whose value nobody needs here.
    VARKO_TRY(const Datagram other, decode<Datagram>(in));
    (void)other;
    return std::optional<VideoView>{};
  }
  VideoView v;
  if (!proto::Codec<VideoView>::decode(r, v)) return err(WireError::encoding());
  r.leave();
  if (!r.at_end()) return err(WireError::encoding());
  // Strict: the input must be exactly the canonical encoding. Everything
  // around the data is encoded again and compared; the data is not copied.
  const detail::VideoAround around =
      detail::video_around(VideoView{v.mon, v.frame, v.frag, v.nfrag, v.key, v.pts_us, {}}, v.data.size());
  const auto at = static_cast<std::size_t>(v.data.data() - in.data());
  const bool same = at == around.before_size && in.size() == at + v.data.size() + around.after_size &&
                    std::memcmp(in.data(), around.before.data(), at) == 0 &&
                    std::memcmp(in.data() + at + v.data.size(), around.after.data(), around.after_size) == 0;
  if (!same) return err(WireError::encoding());
  return checks(v);
}

std::vector<ReassemblyEvent> Reassembler::push(const Video& f, std::uint64_t now_ms) {
  return push(VideoView{f.mon, f.frame, f.frag, f.nfrag, f.key, f.pts_us, f.data}, now_ms);
}

std::vector<ReassemblyEvent> Reassembler::push(const VideoView& f, std::uint64_t now_ms) {
  std::vector<ReassemblyEvent> out;
  auto it = mons_.find(f.mon);
  if (it == mons_.end()) {
    if (mons_.size() >= kMaxMonitorStates) return out;
    it = mons_.emplace(f.mon, MonState{}).first;
  }
  MonState& s = it->second;

  // A fragment decoded from the wire always has 1..1400 data bytes; the
  // check keeps the memory bound for any other caller too.
  const bool usable = !s.ended && f.nfrag != 0 && f.nfrag <= kMaxFragments && f.frame >= s.next &&
                      f.frag < f.nfrag && !f.data.empty() && f.data.size() <= kMaxFragmentData;
  if (usable) {
    auto [slot_it, fresh] = s.pending.try_emplace(f.frame);
    Slot& slot = slot_it->second;
    if (fresh) {
      slot.parts.resize(f.nfrag);
      slot.data.reserve(std::min(kReserveLimit, std::size_t{f.nfrag} * f.data.size()));
      slot.pts_us = f.pts_us;
      slot.first_seen = now_ms;
      slot.nfrag = f.nfrag;
      slot.key = f.key;
    }
    if (slot.nfrag != f.nfrag || slot.key != f.key || slot.pts_us != f.pts_us) {
      slot.bad = true;
      // A bad frame is never handed out; free its data now.
      slot.parts = {};
      slot.data = {};
    } else if (!slot.bad && slot.parts[f.frag].size == 0) {
      if (f.frag != slot.received) slot.in_order = false;
      slot.parts[f.frag] = Piece{static_cast<std::uint32_t>(slot.data.size()), static_cast<std::uint16_t>(f.data.size())};
      slot.data.insert(slot.data.end(), f.data.begin(), f.data.end());
      ++slot.received;
    }
  }
  drain(f.mon, s, now_ms, out);
  return out;
}

std::vector<ReassemblyEvent> Reassembler::poll(std::uint64_t now_ms) {
  std::vector<ReassemblyEvent> out;
  for (auto& [mon, s] : mons_) drain(mon, s, now_ms, out);
  return out;
}

void Reassembler::drain(std::uint32_t mon, MonState& s, std::uint64_t now_ms,
                        std::vector<ReassemblyEvent>& out) const {
  auto request_key = [&] {
    if (!s.awaiting_key) {
      s.awaiting_key = true;
      out.emplace_back(KeyframeNeeded{mon});
    }
  };
  // Returns false when the monitor has reached its last frame number.
  auto advance = [&](std::uint64_t i) {
    if (i == std::numeric_limits<std::uint64_t>::max()) {
      s.ended = true;
      s.pending.clear();
      return false;
    }
    s.next = i + 1;
    return true;
  };

  while (!s.pending.empty()) {
    auto head = s.pending.begin();
    const std::uint64_t i = head->first;
    Slot& f = head->second;
    const std::uint64_t age = now_ms >= f.first_seen ? now_ms - f.first_seen : 0;
    bool newer_complete = false;
    for (const auto& [n, slot] : s.pending) {
      if (n > s.next && slot.complete() && !slot.bad) {
        newer_complete = true;
        break;
      }
    }
    const bool give_up = s.pending.size() > kMaxPending || age >= timeout_ms_ ||
                         (newer_complete && age >= std::min(timeout_ms_, kEarlyGiveUpMs));

    if (i > s.next) {
      // Frames next..i-1 never left a fragment that was kept.
      if (!give_up) return;
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - s.next;
      const std::uint64_t stop = std::min(i, s.next + std::min(room, kMaxGapReport));
      for (std::uint64_t k = s.next; k < stop; ++k) out.emplace_back(Lost{k, mon, LossCause::Missing});
      request_key();
      s.next = i;
      continue;
    }

    if (f.bad) {
      s.pending.erase(head);
      out.emplace_back(Lost{i, mon, LossCause::Inconsistent});
      request_key();
    } else if (f.complete()) {
      Slot done = std::move(f);
      s.pending.erase(head);
      if (done.key || !s.awaiting_key) {
        if (done.key) s.awaiting_key = false;
        Complete c;
        if (done.in_order) {
          c.data = std::move(done.data);
        } else {
          c.data.resize(done.data.size());
          std::size_t at = 0;
          for (const auto& p : done.parts) {
            std::memcpy(c.data.data() + at, done.data.data() + p.offset, p.size);
            at += p.size;
          }
        }
        c.frame = i;
        c.pts_us = done.pts_us;
        c.mon = mon;
        c.key = done.key;
        out.emplace_back(std::move(c));
      } else {
        out.emplace_back(Lost{i, mon, LossCause::AwaitingKeyframe});
      }
    } else {
      if (!give_up) return;
      s.pending.erase(head);
      out.emplace_back(Lost{i, mon, LossCause::Missing});
      request_key();
    }
    if (!advance(i)) return;
  }
}

}  // namespace varko::peer
