// Video fragmentation and reassembly.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <tuple>

#include "../src/copy_piece.hpp"
#include "varko/peer/fragment.hpp"
#include "varko/peer/reassemble.hpp"

namespace varko::peer {
namespace {

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

Video decoded(ByteView enc) {
  auto d = decode<Datagram>(enc);
  EXPECT_TRUE(d) << text(d.error());
  return std::get<Video>(*d);
}

// A `video` message written by hand, with the fields in the order given and
// the data item as given (its length head canonical or not).
Bytes handmade_video(std::vector<std::string_view> order, Bytes data_item, std::uint64_t frag = 0,
                     std::uint64_t nfrag = 1, Bytes tail = {}, std::uint64_t other = 7) {
  Bytes out;
  proto::cbor::Writer w(out);
  w.map(1);
  w.text("video");
  w.map(order.size());
  for (auto key : order) {
    w.text(key);
    if (key == "data") {
      w.raw(data_item);
    } else if (key == "key") {
      w.boolean(true);
    } else if (key == "frag") {
      w.uint(frag);
    } else if (key == "nfrag") {
      w.uint(nfrag);
    } else {
      w.uint(other);
    }
  }
  w.raw(tail);
  return out;
}

// The borrowing decoder accepts and refuses exactly what decode<Datagram>
// does, and reads the same fields.
TEST(DecodeVideoView, AgreesWithTheGenericDecoder) {
  const std::vector<std::string_view> canonical = {"key", "mon", "data", "frag", "frame", "nfrag", "pts_us"};
  const std::vector<std::string_view> shuffled = {"mon", "key", "data", "frag", "frame", "nfrag", "pts_us"};
  auto frags = fragment_video(FrameMeta{~std::uint64_t{0}, 5, 3, true}, pattern(3000), 1472);
  ASSERT_TRUE(frags);
  Bytes too_long(1473, 0);
  const struct {
    const char* name;
    Bytes in;
    bool ok;
  } cases[] = {
      {"first fragment", Bytes(frags->front().begin(), frags->front().end()), true},
      {"last fragment", Bytes(frags->back().begin(), frags->back().end()), true},
      {"by hand", handmade_video(canonical, {0x43, 1, 2, 3}), true},
      {"cursor", encode(Datagram{Cursor{1, -2, 3, 4, true}}), true},
      {"keys out of order", handmade_video(shuffled, {0x43, 1, 2, 3}), false},
      {"long length head", handmade_video(canonical, {0x58, 0x03, 1, 2, 3}), false},
      {"missing field", handmade_video({"key", "mon", "data", "frag", "frame", "nfrag"}, {0x43, 1, 2, 3}), false},
      {"trailing byte", handmade_video(canonical, {0x43, 1, 2, 3}, 0, 1, {0x00}), false},
      {"frag not below nfrag", handmade_video(canonical, {0x43, 1, 2, 3}, 1, 1), false},
      {"no fragments", handmade_video(canonical, {0x43, 1, 2, 3}, 0, 0), false},
      {"empty data", handmade_video(canonical, {0x40}), false},
      {"empty", Bytes{}, false},
      {"too long", too_long, false},
      {"not a map", Bytes{0x01}, false},
      {"truncated", Bytes(frags->front().begin(), frags->front().end() - 1), false},
      {"frag beyond 16 bits", handmade_video(canonical, {0x43, 1, 2, 3}, 0x10000, 0x10001), false},
      {"mon beyond 32 bits", handmade_video(canonical, {0x43, 1, 2, 3}, 0, 1, {}, 0x100000000u), false},
      {"data longer than what is left", handmade_video(canonical, {0x58, 0xFF, 1, 2, 3}), false},
      {"widest heads", handmade_video(canonical, {0x43, 1, 2, 3}, 0, 1, {}, 0xFFFFFFFFu), true},
  };
  for (const auto& c : cases) {
    auto generic = decode<Datagram>(c.in);
    auto view = decode_video_view(c.in);
    ASSERT_EQ(generic.ok(), c.ok) << c.name;
    ASSERT_EQ(view.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(view.error(), generic.error()) << c.name;
      continue;
    }
    const auto* video = std::get_if<Video>(&*generic);
    ASSERT_EQ(view->has_value(), video != nullptr) << c.name;
    if (!video) continue;
    const VideoView& v = **view;
    EXPECT_EQ(std::tie(v.mon, v.frame, v.frag, v.nfrag, v.key, v.pts_us),
              std::tie(video->mon, video->frame, video->frag, video->nfrag, video->key, video->pts_us))
        << c.name;
    EXPECT_EQ(Bytes(v.data.begin(), v.data.end()), video->data) << c.name;
    EXPECT_GE(v.data.data(), c.in.data()) << c.name << ": the data is read in place";
    EXPECT_LE(v.data.data() + v.data.size(), c.in.data() + c.in.size()) << c.name;
  }
}

// The one-pass reader checks the lengths left once per stretch and reads
// heads with loads of a fixed size: every cut of a fragment, and every change
// of one byte around its data, must still be judged as the generic decoder
// judges it (and no read may leave the input, which the sanitizer builds see).
TEST(DecodeVideoView, EveryCutAndChangedByteAgreesWithTheGenericDecoder) {
  const std::vector<std::string_view> canonical = {"key", "mon", "data", "frag", "frame", "nfrag", "pts_us"};
  auto cut = fragment_video(FrameMeta{70000, 0x1122334455ULL, 300, false}, pattern(1400 * 300 + 5), 1472);
  ASSERT_TRUE(cut);
  std::vector<Bytes> inputs = {
      handmade_video(canonical, {0x43, 1, 2, 3}),                     // one-byte heads
      handmade_video(canonical, {0x43, 1, 2, 3}, 0, 1, {}, 0xFFFFFFFFu),  // widest heads
      Bytes((*cut)[0].begin(), (*cut)[0].end()),
      Bytes((*cut)[299].begin(), (*cut)[299].end()),
      Bytes(cut->back().begin(), cut->back().end()),
  };
  auto same = [](const Bytes& in) {
    auto generic = decode<Datagram>(in);
    auto view = decode_video_view(in);
    if (generic.ok() != view.ok()) return false;
    if (!generic) return view.error() == generic.error();
    const auto* video = std::get_if<Video>(&*generic);
    if ((video != nullptr) != view->has_value()) return false;
    if (!video) return true;
    const VideoView& v = **view;
    return std::tie(v.mon, v.frame, v.frag, v.nfrag, v.key, v.pts_us) ==
               std::tie(video->mon, video->frame, video->frag, video->nfrag, video->key, video->pts_us) &&
           Bytes(v.data.begin(), v.data.end()) == video->data;
  };
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const Bytes& in = inputs[k];
    SCOPED_TRACE(::testing::Message() << "input " << k << " of " << in.size() << " bytes");
    for (std::size_t n = 0; n < in.size(); ++n) {
      // A copy of exactly n bytes, so that any read past the cut is outside
      // the allocation.
      const Bytes shorter(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_TRUE(same(shorter)) << "cut to " << n;
    }
    const std::size_t data_end = in.size() - 40;  // the last 40 bytes hold every field after the data
    for (std::size_t at = 0; at < in.size(); ++at) {
      if (at >= 40 && at < data_end) continue;
      for (const int change : {0x01, 0x20, 0x80, 0xFF}) {
        Bytes changed = in;
        changed[at] = static_cast<std::uint8_t>(changed[at] ^ change);
        ASSERT_TRUE(same(changed)) << "byte " << at << " ^ " << change;
      }
    }
  }
}

// Fragments are written around the data without the generic writer, and the
// borrowing decoder checks them the same way: both must give the generic
// canonical encoder's bytes for every width of every field's head, frag
// 0..1023 and nfrag 1024 included.
// The piece copy takes every length (below, at and around each vector
// width) at every alignment, and writes nothing outside the piece.
TEST(CopyPiece, EveryLengthAndAlignmentCopiesExactlyThePiece) {
  constexpr std::size_t kGuard = 64;
  std::vector<std::uint8_t> src(512);
  std::iota(src.begin(), src.end(), std::uint8_t{1});
  for (std::size_t n = 0; n <= 300; ++n) {
    for (std::size_t src_off = 0; src_off < 4; ++src_off) {
      for (std::size_t dst_off = 0; dst_off < 33; dst_off += 11) {
        std::vector<std::uint8_t> dst(kGuard + dst_off + n + kGuard, 0xEE);
        detail::copy_piece(dst.data() + kGuard + dst_off, src.data() + src_off, n);
        const auto piece = dst.begin() + static_cast<std::ptrdiff_t>(kGuard + dst_off);
        ASSERT_TRUE(std::equal(piece, piece + static_cast<std::ptrdiff_t>(n), src.begin() + static_cast<std::ptrdiff_t>(src_off)))
            << "n=" << n << " src_off=" << src_off << " dst_off=" << dst_off;
        ASSERT_TRUE(std::all_of(dst.begin(), piece, [](std::uint8_t b) { return b == 0xEE; })) << "n=" << n;
        ASSERT_TRUE(std::all_of(piece + static_cast<std::ptrdiff_t>(n), dst.end(), [](std::uint8_t b) { return b == 0xEE; }))
            << "n=" << n;
      }
    }
  }
}

TEST(FragmentVideo, SameBytesAsTheGenericEncoderAtEveryWidth) {
  constexpr std::uint64_t kMax64 = ~std::uint64_t{0};
  const FrameMeta metas[] = {
      {0, 0, 0, false},
      {23, 23, 23, true},
      {24, 24, 24, false},
      {255, 255, 255, true},
      {256, 256, 256, false},
      {65535, 65536, 65535, true},
      {0xFFFFFFFFu, 0x100000000u, 0xFFFFFFFFu, false},
      {kMax64, kMax64, 7, true},
  };
  for (const auto& meta : metas) {
    SCOPED_TRACE(::testing::Message() << "frame " << meta.frame << " pts " << meta.pts_us << " mon " << meta.mon);
    auto budget = video_payload_budget(meta, 1472);
    ASSERT_TRUE(budget);
    // 1024 fragments, the last one 1 byte long.
    const Bytes data = pattern(*budget * (kMaxFragments - 1) + 1);
    auto frags = fragment_video(meta, data, 1472);
    ASSERT_TRUE(frags);
    ASSERT_EQ(frags->size(), kMaxFragments);
    for (std::size_t i = 0; i < frags->size(); ++i) {
      const std::size_t begin = i * *budget;
      const Video v{meta.mon,   meta.frame,  static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(kMaxFragments),
                    meta.key,   meta.pts_us, Bytes(data.begin() + static_cast<std::ptrdiff_t>(begin),
                                                 data.begin() + static_cast<std::ptrdiff_t>(std::min(begin + *budget, data.size())))};
      const Bytes generic = encode(Datagram{v});
      ASSERT_EQ(Bytes((*frags)[i].begin(), (*frags)[i].end()), generic) << "fragment " << i;
      auto view = decode_video_view(generic);
      ASSERT_TRUE(view && *view) << "fragment " << i;
      EXPECT_EQ(std::tie((*view)->mon, (*view)->frame, (*view)->frag, (*view)->nfrag, (*view)->key, (*view)->pts_us),
                std::tie(v.mon, v.frame, v.frag, v.nfrag, v.key, v.pts_us));
      EXPECT_EQ(Bytes((*view)->data.begin(), (*view)->data.end()), v.data);
    }
  }
}

// The host keeps one fragment buffer across frames: whatever the frame before
// it left there (a longer frame, wider heads, a failed cut), a frame's
// fragments are the same as cut into a fresh buffer.
TEST(FragmentVideo, ReusedBufferGivesTheSameFragments) {
  const struct {
    FrameMeta meta;
    std::size_t len;
    std::size_t max_payload;
  } frames[] = {
      {{0, 1, 2, true}, 250000, 1472},  {{0, 2, 2, false}, 3000, 1472},     {{1u << 20, 1u << 30, 7, true}, 1, 1472},
      {{0, 4, 2, false}, 0, 1472},      {{9, 5, 300, false}, 40000, 1200}, {{9, 6, 300, true}, 1400 * 1024 + 1, 1472},
      {{9, 7, 300, false}, 30000, 1472},
  };
  VideoFragments kept;
  for (const auto& f : frames) {
    SCOPED_TRACE(::testing::Message() << "frame " << f.meta.frame);
    const Bytes data = pattern(f.len);
    auto fresh = fragment_video(f.meta, data, f.max_payload);
    auto reused = fragment_video_into(kept, f.meta, data, f.max_payload);
    ASSERT_EQ(reused.ok(), fresh.ok());
    if (!fresh) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), fresh->size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(Bytes(kept[i].begin(), kept[i].end()), Bytes((*fresh)[i].begin(), (*fresh)[i].end())) << i;
    }
  }
}

TEST(FragmentBudget, Table) {
  const FrameMeta zero{0, 0, 0, false};
  const FrameMeta wide{std::uint64_t{1} << 32, std::uint64_t{1} << 40, 0, false};
  const struct {
    const char* name;
    FrameMeta meta;
    std::size_t max_payload;
    std::optional<std::size_t> budget;
  } cases[] = {
      {"1472", zero, 1472, 1400},     {"above 1472", zero, 9000, 1400}, {"1200", zero, 1200, 1142},
      {"59", zero, 59, 1},            {"58", zero, 58, std::nullopt},   {"0", zero, 0, std::nullopt},
      {"wide heads", wide, 1472, 1398},
  };
  for (const auto& c : cases) {
    auto r = video_payload_budget(c.meta, c.max_payload);
    ASSERT_EQ(r.ok(), c.budget.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(*r, *c.budget) << c.name;
    } else {
      EXPECT_EQ(r.error(), (FragmentError{FragmentError::Kind::NoRoom, {}, c.max_payload, 0})) << c.name;
    }
  }
  EXPECT_EQ(text(video_payload_budget(zero, 58).error()), "presupuesto de 58 B por datagrama: no cabe ni la cabecera");
}

TEST(FragmentVideo, CountsAndErrors) {
  const FrameMeta meta{0, 0, 0, false};
  const struct {
    const char* name;
    std::size_t len;
    std::size_t count;
    std::size_t last;
  } cases[] = {
      {"1 byte", 1, 1, 1},
      {"1400", 1400, 1, 1400},
      {"1401", 1401, 2, 1},
      {"1024 full", 1400 * 1024, 1024, 1400},
  };
  for (const auto& c : cases) {
    const Bytes data = pattern(c.len);
    auto r = fragment_video(meta, data, 1472);
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(r->size(), c.count) << c.name;
    const Video first = decoded(r->front());
    const Video last = decoded(r->back());
    EXPECT_EQ(first.frag, 0) << c.name;
    EXPECT_EQ(first.nfrag, c.count) << c.name;
    EXPECT_EQ(last.frag, c.count - 1) << c.name;
    EXPECT_EQ(last.data.size(), c.last) << c.name;
  }
  const Bytes too_big = pattern(1400 * 1024 + 1);
  EXPECT_EQ(fragment_video(meta, too_big, 1472).error(),
            (FragmentError{FragmentError::Kind::TooManyFragments, {}, 1400 * 1024 + 1, 1400}));
  EXPECT_EQ(text(fragment_video(meta, too_big, 1472).error()),
            "fotograma de 1433601 B: con 1400 B por fragmento supera 1024 fragmentos");
  EXPECT_EQ(text(fragment_video(meta, Bytes{}, 1472).error()), "fotograma vacío");
  EXPECT_EQ(fragment_video(meta, pattern(10), 58).error().kind, FragmentError::Kind::NoRoom);
}

// Every fragment fits the datagram size, validates, carries the frame's
// fields, and the pieces join back to the frame.
TEST(FragmentVideo, FragmentsFitAndJoinBack) {
  const FrameMeta metas[] = {{0, 0, 0, false}, {7, 123456, 3, true}, {~std::uint64_t{0}, ~std::uint64_t{0}, ~0u, true}};
  const std::size_t payloads[] = {59, 75, 77, 300, 1199, 1200, 1472, 1473, 65535};
  const std::size_t lengths[] = {1, 255, 256, 1400, 1401, 30000};
  for (const auto& meta : metas) {
    for (std::size_t max : payloads) {
      for (std::size_t len : lengths) {
        const Bytes data = pattern(len);
        auto r = fragment_video(meta, data, max);
        if (!r) {
          // Too small a datagram for these heads, or too many pieces.
          EXPECT_NE(r.error().kind, FragmentError::Kind::Wire) << max << " " << len;
          continue;
        }
        Bytes joined;
        for (std::size_t i = 0; i < r->size(); ++i) {
          const ByteView enc = (*r)[i];
          ASSERT_LE(enc.size(), std::min<std::size_t>(max, 1472)) << max << " " << len;
          const Video v = decoded(enc);
          EXPECT_EQ(v.frag, i);
          EXPECT_EQ(v.nfrag, r->size());
          EXPECT_EQ(v.frame, meta.frame);
          EXPECT_EQ(v.pts_us, meta.pts_us);
          EXPECT_EQ(v.mon, meta.mon);
          EXPECT_EQ(v.key, meta.key);
          joined.insert(joined.end(), v.data.begin(), v.data.end());
        }
        EXPECT_EQ(joined, data) << max << " " << len;
      }
    }
  }
}

// ---- reassembly timelines ----

std::string show(const ReassemblyEvent& e) {
  return std::visit(
      [](const auto& ev) -> std::string {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, reassemble::Complete>) {
          return fmt::format("{}:C{}{}", ev.mon, ev.frame, ev.key ? "k" : "");
        } else if constexpr (std::is_same_v<T, reassemble::Lost>) {
          const char* cause = ev.cause == reassemble::LossCause::Missing        ? "m"
                              : ev.cause == reassemble::LossCause::Inconsistent ? "i"
                                                                                : "k";
          return fmt::format("{}:L{}{}", ev.mon, ev.frame, cause);
        } else {
          return fmt::format("{}:K", ev.mon);
        }
      },
      e);
}

std::string show(const std::vector<ReassemblyEvent>& evs) {
  std::string s;
  for (const auto& e : evs) s += (s.empty() ? "" : " ") + show(e);
  return s;
}

// One row: a push of one fragment (frame/frag/nfrag/key/pts of monitor
// `mon`) or a poll, at time `t`, and the events it must give.
struct Step {
  enum Op { Push, Poll } op;
  std::uint64_t t;
  std::uint64_t frame = 0;
  std::uint16_t frag = 0;
  std::uint16_t nfrag = 1;
  bool key = false;
  std::uint32_t mon = 1;
  std::uint64_t pts = 0;
  std::string want;
};

Step push(std::uint64_t t, std::uint64_t frame, std::uint16_t frag, std::uint16_t nfrag, bool key, std::string want,
          std::uint32_t mon = 1, std::uint64_t pts = 0) {
  return Step{Step::Push, t, frame, frag, nfrag, key, mon, pts, std::move(want)};
}
Step poll(std::uint64_t t, std::string want) { return Step{Step::Poll, t, 0, 0, 1, false, 1, 0, std::move(want)}; }

// Frames 0..4 of monitor 1 handed out: next is 5 and no key frame awaited.
std::vector<Step> warm_up() {
  return {push(0, 0, 0, 1, true, "1:C0k"), push(0, 1, 0, 1, false, "1:C1"), push(0, 2, 0, 1, false, "1:C2"),
          push(0, 3, 0, 1, false, "1:C3"), push(0, 4, 0, 1, false, "1:C4")};
}

struct Timeline {
  const char* name;
  std::vector<Step> steps;
  bool warm = true;
};

void run(const Timeline& tl) {
  Reassembler r(200);
  std::vector<Step> steps = tl.warm ? warm_up() : std::vector<Step>{};
  steps.insert(steps.end(), tl.steps.begin(), tl.steps.end());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::vector<ReassemblyEvent> got;
    if (s.op == Step::Push) {
      got = r.push(Video{s.mon, s.frame, s.frag, s.nfrag, s.key, s.pts, Bytes{static_cast<std::uint8_t>(s.frag)}}, s.t);
    } else {
      got = r.poll(s.t);
    }
    EXPECT_EQ(show(got), s.want) << tl.name << ", step " << i;
    for (std::uint32_t m = 0; m < 4; ++m) EXPECT_LE(r.pending(m), Reassembler::kMaxPending) << tl.name;
  }
}

TEST(ReassemblerTimeline, Rows) {
  const Timeline timelines[] = {
      {"out of order fragments",
       {push(10, 0, 2, 3, true, ""), push(11, 0, 0, 3, true, ""), push(12, 0, 1, 3, true, "1:C0k")},
       false},
      {"first frame not a key frame",
       {push(0, 0, 0, 1, false, "1:L0k"), push(1, 1, 0, 1, true, "1:C1k"), push(2, 2, 0, 1, false, "1:C2")},
       false},
      {"duplicate fragment stored once",
       {push(0, 5, 0, 2, false, ""), push(1, 5, 0, 2, false, ""), push(2, 5, 1, 2, false, "1:C5")}},
      {"missing head, newer complete: 40 ms early give-up (delta)",
       {push(100, 6, 0, 1, false, ""), poll(139, ""), poll(140, "1:L5m 1:K 1:L6k")}},
      {"missing head, newer complete: 40 ms early give-up (key)",
       {push(100, 6, 0, 1, true, ""), poll(139, ""), poll(140, "1:L5m 1:K 1:C6k")}},
      {"partial head: 200 ms time-out",
       {push(100, 5, 0, 2, false, ""), poll(299, ""), poll(300, "1:L5m 1:K")}},
      {"pts mismatch is inconsistent",
       {push(0, 5, 0, 2, false, "", 1, 10), push(1, 5, 1, 2, false, "1:L5i 1:K", 1, 11)}},
      {"nfrag mismatch is inconsistent, then only key frames",
       {push(0, 5, 0, 2, false, ""), push(1, 5, 1, 3, false, "1:L5i 1:K"), push(2, 6, 0, 1, false, "1:L6k"),
        push(3, 7, 0, 1, true, "1:C7k")}},
      {"ninth pending frame gives up the head at once",
       {push(0, 5, 0, 2, false, ""), push(0, 6, 0, 2, false, ""), push(0, 7, 0, 2, false, ""),
        push(0, 8, 0, 2, false, ""), push(0, 9, 0, 2, false, ""), push(0, 10, 0, 2, false, ""),
        push(0, 11, 0, 2, false, ""), push(0, 12, 0, 2, false, ""), push(0, 13, 0, 2, false, "1:L5m 1:K")}},
      {"ninth pending after a gap reports the gap first",
       {push(0, 7, 0, 2, false, ""), push(0, 8, 0, 2, false, ""), push(0, 9, 0, 2, false, ""),
        push(0, 10, 0, 2, false, ""), push(0, 11, 0, 2, false, ""), push(0, 12, 0, 2, false, ""),
        push(0, 13, 0, 2, false, ""), push(0, 14, 0, 2, false, ""),
        push(0, 15, 0, 2, false, "1:L5m 1:L6m 1:K 1:L7m")}},
      {"late fragments are dropped",
       {push(0, 3, 0, 1, true, ""), push(0, 5, 0, 1, false, "1:C5"), push(0, 4, 0, 1, true, "")}},
      {"monitors are independent",
       {push(0, 6, 0, 1, true, ""), push(0, 0, 0, 1, true, "2:C0k", 2), poll(40, "1:L5m 1:K 1:C6k"),
        push(41, 1, 0, 1, false, "2:C1", 2)}},
      {"poll without pending frames", {poll(1000, "")}},
      {"bad fragments still create no events", {push(0, 5, 2, 2, false, ""), push(0, 5, 0, 0, false, "")}},
  };
  for (const auto& tl : timelines) run(tl);
}

TEST(ReassemblerTimeline, JoinsDataInFragmentOrder) {
  const Bytes frame = pattern(3000);
  auto frags = fragment_video(FrameMeta{0, 99, 1, true}, frame, 1200);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  Reassembler r(200);
  EXPECT_TRUE(r.push(decoded((*frags)[2]), 0).empty());
  EXPECT_TRUE(r.push(decoded((*frags)[0]), 1).empty());
  auto ev = r.push(decoded((*frags)[1]), 2);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<reassemble::Complete>(ev[0]), (reassemble::Complete{frame, 0, 99, 1, true}));
}

TEST(ReassemblerTimeline, LongGapReportsAtMost1024) {
  Reassembler r(200);
  EXPECT_TRUE(r.push(Video{1, 5000, 0, 1, true, 0, {1}}, 0).empty());
  auto ev = r.poll(40);
  // The monitor awaits a key frame from its creation: no KeyframeNeeded.
  ASSERT_EQ(ev.size(), 1024u + 1u);
  EXPECT_EQ(show(ev.front()), "1:L0m");
  EXPECT_EQ(show(ev[1023]), "1:L1023m");
  EXPECT_EQ(show(ev[1024]), "1:C5000k");
}

TEST(ReassemblerTimeline, LastFrameNumberEndsTheMonitor) {
  const std::uint64_t last = ~std::uint64_t{0};
  Reassembler r(0);  // a time-out of 0 gives up gaps at once
  auto ev = r.push(Video{1, last, 0, 1, true, 0, {1}}, 0);
  ASSERT_EQ(ev.size(), 1025u);
  EXPECT_EQ(show(ev.back()), "1:C18446744073709551615k");
  // Nothing more is taken for this monitor, not even a restarted numbering.
  EXPECT_TRUE(r.push(Video{1, 0, 0, 1, true, 0, {1}}, 1).empty());
  EXPECT_TRUE(r.push(Video{1, last, 0, 1, true, 0, {1}}, 1).empty());
  EXPECT_EQ(r.pending(1), 0u);
  EXPECT_EQ(show(r.push(Video{2, 0, 0, 1, true, 0, {1}}, 1)), "2:C0k");
}

// A full datagram carries 1400 bytes of data: such fragments, read from the
// wire, join into their frame; one byte more is no fragment.
TEST(ReassemblerLimits, FragmentsOfUpTo1400Bytes) {
  const Bytes frame = pattern(2 * 1400);
  auto frags = fragment_video(FrameMeta{0, 7, 1, true}, frame, 1472);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 2u);
  Reassembler r(200);
  for (std::size_t i = 0; i < frags->size(); ++i) {
    VideoView v;
    auto d = decode_video_view((*frags)[i], v);
    ASSERT_TRUE(d && *d);
    ASSERT_EQ(v.data.size(), 1400u);
    auto ev = r.push(v, 0);
    if (i + 1 < frags->size()) {
      EXPECT_TRUE(ev.empty());
    } else {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(std::get<reassemble::Complete>(ev[0]), (reassemble::Complete{frame, 0, 7, 1, true}));
    }
  }
  for (const auto& [size, want] : {std::pair{std::size_t{1399}, "1:C1"}, std::pair{std::size_t{1400}, "1:C2"},
                                   std::pair{std::size_t{1401}, ""}}) {
    EXPECT_EQ(show(r.push(Video{1, 1 + (size - 1399), 0, 1, false, 0, pattern(size)}, 0)), want) << size;
  }
  EXPECT_EQ(r.pending(1), 0u);
}

TEST(ReassemblerLimits, AtMostSixteenMonitors) {
  Reassembler r(200);
  for (std::uint32_t m = 0; m < 100; ++m) (void)r.push(Video{m, 3, 0, 2, false, 0, {1}}, 0);
  EXPECT_EQ(r.monitor_count(), Reassembler::kMaxMonitorStates);
  EXPECT_EQ(r.pending(15), 1u);
  EXPECT_EQ(r.pending(16), 0u);
  // A known monitor still works.
  EXPECT_EQ(show(r.push(Video{0, 0, 0, 1, true, 0, {1}}, 0)), "0:C0k");
}

}  // namespace
}  // namespace varko::peer
