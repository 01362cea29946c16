#include "varko/peer/reassemble.hpp"

#include <algorithm>
#include <array>
#include <bit>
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
// its field's range, nothing after. Anything else gives false, and the
// generic path then judges it (so a rare valid form this reader does not
// take is only slower, never judged differently).
//
// Written for the receiver's hot path: the keys are compared as whole words,
// the lengths left are checked once per stretch of fixed size instead of per
// item, and each head is read with one load.
class CanonicalVideo {
 public:
  // Fills `v` only when the whole input is read.
  static bool read(ByteView in, VideoView& v) {
    // The shortest fragment: every head one byte and no data.
    constexpr std::size_t kMinSize = 13 + 4 + 1 + 5 + 1 + 5 + 1 + 6 + 1 + 6 + 1 + 7 + 1;
    const std::uint8_t* p = in.data();
    const std::uint8_t* const end = p + in.size();
    if (in.size() < kMinSize) return false;
    // The fields after the data sit in another cache line, whose place is
    // known only once the head of the data is read: asked for now, it
    // comes while the start is read.
    __builtin_prefetch(end - 1);
    // {"video": {"key": false|true, "mon": ...: bytes 0..16, byte 12 the
    // boolean (0xF4 or 0xF5, the only bytes that give 0xF5 when bit 0 is set).
    static constexpr std::uint8_t kStart[] = {0xA1, 0x65, 'v', 'i', 'd',  'e', 'o', 0xA7,
                                              0x63, 'k',  'e', 'y', 0xF5, 0x63, 'm', 'o'};
    if (load<std::uint64_t>(p) != load<std::uint64_t>(kStart) ||
        (load<std::uint64_t>(p + 8) | bool_bit()) != load<std::uint64_t>(kStart + 8) || p[16] != 'n') {
      return false;
    }
    const bool key = (p[12] & 1) != 0;
    p += 17;
    // At least 35 bytes follow (kMinSize), so a head and the 8 bytes after
    // its first are readable.
    std::uint64_t mon = 0;
    std::size_t h = head(p, kUnsigned, mon);
    if (h == 0 || mon > 0xFFFFFFFFu) return false;
    p += h;
    // From here each check is the least the rest can take with one-byte
    // heads: it also leaves the 9 bytes that the next head's load reads.
    // "data" and its head, then the data and the 28 bytes of the smallest tail.
    if (end - p < 5 + 1 + 28 || !key5(p, {0x64, 'd', 'a', 't', 'a'})) return false;
    p += 5;
    std::uint64_t size = 0;
    h = head(p, kBytes, size);
    if (h == 0) return false;
    p += h;
    const auto left = static_cast<std::uint64_t>(end - p);
    if (size > left || left - size < 28) return false;
    const std::uint8_t* const data = p;
    p += size;
    std::uint64_t frag = 0, frame = 0, nfrag = 0, pts = 0;
    if (!key5(p, {0x64, 'f', 'r', 'a', 'g'})) return false;
    p += 5;
    h = head(p, kUnsigned, frag);
    if (h == 0 || frag > 0xFFFF) return false;
    p += h;
    if (end - p < 6 + 1 + 6 + 1 + 7 + 1 || !key6(p, {0x65, 'f', 'r', 'a', 'm', 'e'})) return false;
    p += 6;
    h = head(p, kUnsigned, frame);
    if (h == 0) return false;
    p += h;
    if (end - p < 6 + 1 + 7 + 1 || !key6(p, {0x65, 'n', 'f', 'r', 'a', 'g'})) return false;
    p += 6;
    h = head(p, kUnsigned, nfrag);
    if (h == 0 || nfrag > 0xFFFF) return false;
    p += h;
    if (end - p < 7 + 1 || !key7(p, {0x66, 'p', 't', 's', '_', 'u', 's'})) return false;
    p += 7;
    if (!last_head(p, end, pts)) return false;
    v.key = key;
    v.mon = static_cast<std::uint32_t>(mon);
    v.data = ByteView(data, static_cast<std::size_t>(size));
    v.frag = static_cast<std::uint16_t>(frag);
    v.frame = frame;
    v.nfrag = static_cast<std::uint16_t>(nfrag);
    v.pts_us = pts;
    return true;
  }

 private:
  static constexpr std::uint8_t kUnsigned = 0x00;
  static constexpr std::uint8_t kBytes = 0x40;

  // The bit that turns 0xF4 into 0xF5 at byte 12 of the start, in a word
  // loaded from byte 8.
  static constexpr std::uint64_t bool_bit() {
    return std::endian::native == std::endian::little ? std::uint64_t{1} << 32 : std::uint64_t{1} << 24;
  }

  // A head of the major type `major` (its top three bits) in its shortest
  // form at `p`, with at least 9 bytes readable from `p`. Its length, or 0.
  // One branch per width, so that each length is a constant where the
  // branch is predicted, and the position of what follows does not wait for
  // this head's bytes.
  [[gnu::always_inline]] static std::size_t head(const std::uint8_t* p, std::uint8_t major, std::uint64_t& arg) {
    // Another major type leaves 32 or more (the subtraction wraps below).
    const auto ai = static_cast<std::uint8_t>(*p - major);
    if (ai < 24) {
      arg = ai;
      return 1;
    }
    if (ai == 24) {
      arg = p[1];
      return arg >= 24 ? 2 : 0;
    }
    if (ai == 25) {
      arg = be(load<std::uint16_t>(p + 1));
      return arg >= 0x100 ? 3 : 0;
    }
    if (ai == 26) {
      arg = be(load<std::uint32_t>(p + 1));
      return arg >= 0x10000 ? 5 : 0;
    }
    if (ai == 27) {
      arg = be(load<std::uint64_t>(p + 1));
      return arg >= 0x100000000u ? 9 : 0;
    }
    return 0;
  }

  // The last head (unsigned), which must end exactly at `end`.
  [[gnu::always_inline]] static bool last_head(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t& arg) {
    std::uint64_t value = 0;
    const std::size_t h = head_within(p, end, value);
    arg = value;
    return h != 0 && end - p == static_cast<std::ptrdiff_t>(h);
  }

  // `head` where fewer than 9 bytes may be readable: 0 when the head runs
  // past `end`.
  [[gnu::always_inline]] static std::size_t head_within(const std::uint8_t* p, const std::uint8_t* end,
                                                        std::uint64_t& arg) {
    const std::uint8_t ai = *p;
    const auto left = end - p;
    if (ai < 24) {
      arg = ai;
      return 1;
    }
    if (ai == 24 && left >= 2) {
      arg = p[1];
      return arg >= 24 ? 2 : 0;
    }
    if (ai == 25 && left >= 3) {
      arg = be(load<std::uint16_t>(p + 1));
      return arg >= 0x100 ? 3 : 0;
    }
    if (ai == 26 && left >= 5) {
      arg = be(load<std::uint32_t>(p + 1));
      return arg >= 0x10000 ? 5 : 0;
    }
    if (ai == 27 && left >= 9) {
      arg = be(load<std::uint64_t>(p + 1));
      return arg >= 0x100000000u ? 9 : 0;
    }
    return 0;
  }

  // Keys of 5, 6 and 7 bytes (their text head included), as two words of
  // fixed size that overlap: one call of memcmp per key would cost more.
  [[gnu::always_inline]] static bool key5(const std::uint8_t* p, const std::array<std::uint8_t, 5>& k) {
    return load<std::uint32_t>(p) == load<std::uint32_t>(k.data()) && p[4] == k[4];
  }
  [[gnu::always_inline]] static bool key6(const std::uint8_t* p, const std::array<std::uint8_t, 6>& k) {
    return load<std::uint32_t>(p) == load<std::uint32_t>(k.data()) &&
           load<std::uint16_t>(p + 4) == load<std::uint16_t>(k.data() + 4);
  }
  [[gnu::always_inline]] static bool key7(const std::uint8_t* p, const std::array<std::uint8_t, 7>& k) {
    return load<std::uint32_t>(p) == load<std::uint32_t>(k.data()) &&
           load<std::uint32_t>(p + 3) == load<std::uint32_t>(k.data() + 3);
  }

  template <class Word>
  [[gnu::always_inline]] static Word load(const std::uint8_t* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  static std::uint64_t be(std::uint16_t x) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(x);
    return x;
  }
  static std::uint64_t be(std::uint32_t x) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(x);
    return x;
  }
  static std::uint64_t be(std::uint64_t x) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(x);
    return x;
  }
};

}  // namespace

namespace {

using VideoResult = Result<std::optional<VideoView>, WireError>;

// The fields' own rules, shared by both readers.
std::optional<WireError> video_field_error(const VideoView& v) {
  if (v.nfrag == 0 || v.nfrag > kMaxFragments || v.frag >= v.nfrag) return WireError::field("video.frag/nfrag");
  if (v.data.empty() || v.data.size() > kMaxFragmentData) return WireError::field("video.data");
  return std::nullopt;
}

// Any input: the generic reader, and the comparison of what surrounds the
// data with its canonical re-encoding.
VideoResult decode_video_generic(ByteView in) {
  if (in.size() > kMaxDatagramMessage) return err(WireError::too_large(in.size(), kMaxDatagramMessage));
  if (in.empty()) return err(WireError::empty());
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
  if (auto e = video_field_error(v)) return err(std::move(*e));
  return std::optional<VideoView>(v);
}

}  // namespace

namespace {

// Any input the one-pass reader did not take; kept out of line, so that the
// hot path saves and restores only the few registers it uses.
[[gnu::noinline]] Result<bool, WireError> decode_video_view_generic(ByteView in, VideoView& out) {
  VARKO_TRY(const std::optional<VideoView> v, decode_video_generic(in));
  if (!v) return false;
  out = *v;
  return true;
}

}  // namespace

Result<bool, WireError> decode_video_view(ByteView in, VideoView& out) {
  // A fragment as the fragmenter writes it is read in one pass straight into
  // `out`; only other input takes the generic reader.
  if (in.size() <= kMaxDatagramMessage && CanonicalVideo::read(in, out)) {
    if (auto e = video_field_error(out)) return err(std::move(*e));
    return true;
  }
  return decode_video_view_generic(in, out);
}

VideoResult decode_video_view(ByteView in) {
  VideoView v;
  VARKO_TRY(const bool video, decode_video_view(in, v));
  if (!video) return std::optional<VideoView>{};
  return std::optional<VideoView>(v);
}

std::vector<ReassemblyEvent> Reassembler::push(const Video& f, std::uint64_t now_ms) {
  return push(VideoView{f.mon, f.frame, f.frag, f.nfrag, f.key, f.pts_us, f.data}, now_ms);
}

[[gnu::always_inline]] inline Reassembler::MonState* Reassembler::state_for(std::uint32_t mon) {
  if (last_mon_ != nullptr && last_mon_id_ == mon) return last_mon_;
  auto it = mons_.find(mon);
  if (it == mons_.end()) {
    if (mons_.size() >= kMaxMonitorStates) return nullptr;
    it = mons_.emplace(mon, MonState{}).first;
  }
  last_mon_ = &it->second;
  last_mon_id_ = mon;
  return last_mon_;
}

std::vector<ReassemblyEvent> Reassembler::push(const VideoView& f, std::uint64_t now_ms) {
  std::vector<ReassemblyEvent> out;
  MonState* const state = state_for(f.mon);
  if (state == nullptr) return out;
  MonState& s = *state;

  // A fragment decoded from the wire always has 1..1400 data bytes; the
  // check keeps the memory bound for any other caller too.
  const bool usable = !s.ended && f.nfrag != 0 && f.nfrag <= kMaxFragments && f.frame >= s.next &&
                      f.frag < f.nfrag && !f.data.empty() && f.data.size() <= kMaxFragmentData;
  if (usable) {
    Slot* found = s.last != nullptr && s.last_frame == f.frame ? s.last : nullptr;
    if (found == nullptr) {
      auto [slot_it, fresh] = s.pending.try_emplace(f.frame);
      found = &slot_it->second;
      if (fresh) {
        found->parts.resize(f.nfrag);
        found->data.reserve(std::min(kReserveLimit, std::size_t{f.nfrag} * f.data.size()));
        found->pts_us = f.pts_us;
        found->first_seen = now_ms;
        found->nfrag = f.nfrag;
        found->missing = f.nfrag;
        found->key = f.key;
      }
      s.last = found;
      s.last_frame = f.frame;
    }
    Slot& slot = *found;
    if (slot.nfrag != f.nfrag || slot.key != f.key || slot.pts_us != f.pts_us) {
      slot.bad = true;
      // A bad frame is never handed out; free its data now.
      slot.parts = {};
      slot.data = {};
    } else if (!slot.bad && slot.parts[f.frag].size == 0) {
      if (f.frag != slot.nfrag - slot.missing) slot.in_order = false;
      slot.parts[f.frag] = Piece{static_cast<std::uint32_t>(slot.data.size()), static_cast<std::uint16_t>(f.data.size())};
      slot.data.insert(slot.data.end(), f.data.begin(), f.data.end());
      --slot.missing;
    }
    // The usual case: a fragment of the frame that is next to go out, still
    // incomplete and young. Every pending frame number is at least `next`,
    // so this frame is the head, and drain would stop at once: the head
    // neither bad nor complete, and not to be given up yet.
    if (f.frame == s.next && !slot.bad && !slot.complete() && s.pending.size() <= kMaxPending) {
      const std::uint64_t age = now_ms >= slot.first_seen ? now_ms - slot.first_seen : 0;
      if (age < std::min(timeout_ms_, kEarlyGiveUpMs)) return out;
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
      s.last = nullptr;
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
    // Asked only where the head is not handed out at once; the search of
    // the pending frames last, when the cheaper conditions have not decided.
    auto give_up = [&] {
      if (s.pending.size() > kMaxPending || age >= timeout_ms_) return true;
      if (age < std::min(timeout_ms_, kEarlyGiveUpMs)) return false;
      for (const auto& [n, slot] : s.pending) {
        if (n > s.next && slot.complete() && !slot.bad) return true;
      }
      return false;
    };

    if (i > s.next) {
      // Frames next..i-1 never left a fragment that was kept.
      if (!give_up()) return;
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - s.next;
      const std::uint64_t stop = std::min(i, s.next + std::min(room, kMaxGapReport));
      for (std::uint64_t k = s.next; k < stop; ++k) out.emplace_back(Lost{k, mon, LossCause::Missing});
      request_key();
      s.next = i;
      continue;
    }

    if (f.bad) {
      s.pending.erase(head);
      s.last = nullptr;
      out.emplace_back(Lost{i, mon, LossCause::Inconsistent});
      request_key();
    } else if (f.complete()) {
      Slot done = std::move(f);
      s.pending.erase(head);
      s.last = nullptr;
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
      if (!give_up()) return;
      s.pending.erase(head);
      s.last = nullptr;
      out.emplace_back(Lost{i, mon, LossCause::Missing});
      request_key();
    }
    if (!advance(i)) return;
  }
}

}  // namespace varko::peer
