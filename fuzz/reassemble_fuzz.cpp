// The reassembler fed arbitrary sequences of fragments: decoded datagrams and
// fragments built from the input bytes (so that frame numbers, fragment
// counts and monitors collide often). Checks the promises its users rely on:
// frames of a monitor come out in increasing order, no monitor keeps more
// than 8 pending frames, state exists for at most 16 monitors, and every
// complete frame carries data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "varko/peer/msg.hpp"
#include "varko/peer/reassemble.hpp"

namespace {

using namespace varko::peer;

class Input {
 public:
  Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool empty() const { return pos_ >= n_; }
  std::uint8_t byte() { return pos_ < n_ ? d_[pos_++] : 0; }
  std::uint64_t u64(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | byte();
    return v;
  }
  ByteView take(std::size_t n) {
    n = std::min(n, n_ - std::min(pos_, n_));
    ByteView v(d_ + pos_, n);
    pos_ += n;
    return v;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Reassembler r(in.u64(1) * 4);
  std::uint64_t now = 0;
  std::map<std::uint32_t, std::uint64_t> last_out;  // next frame number allowed per monitor
  auto check = [&](const std::vector<ReassemblyEvent>& evs) {
    for (const auto& e : evs) {
      std::uint64_t frame = 0;
      std::uint32_t mon = 0;
      if (const auto* c = std::get_if<reassemble::Complete>(&e)) {
        frame = c->frame;
        mon = c->mon;
        if (c->data.empty()) std::abort();
      } else if (const auto* l = std::get_if<reassemble::Lost>(&e)) {
        frame = l->frame;
        mon = l->mon;
      } else {
        continue;
      }
      auto [it, fresh] = last_out.try_emplace(mon, 0);
      if (!fresh && frame < it->second) std::abort();
      it->second = frame + 1;
    }
    if (r.monitor_count() > Reassembler::kMaxMonitorStates) std::abort();
    for (const auto& [mon, unused] : last_out) {
      if (r.pending(mon) > Reassembler::kMaxPending) std::abort();
    }
  };

  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    now += op >> 4;  // time moves forward 0..15 ms per step
    switch (op & 3) {
      case 0: {  // a datagram from the wire
        // The borrowing decoder must agree with the generic one on every
        // input; the two decoded forms are pushed alternately.
        const std::size_t len = in.byte() * 6;
        const ByteView wire = in.take(len);
        auto m = decode<Datagram>(wire);
        auto view = decode_video_view(wire);
        if (m.ok() != view.ok()) std::abort();
        if (!m) break;
        const auto* video = std::get_if<Video>(&*m);
        if ((video != nullptr) != view->has_value()) std::abort();
        if (!video) break;
        const VideoView& v = **view;
        if (v.mon != video->mon || v.frame != video->frame || v.frag != video->frag || v.nfrag != video->nfrag ||
            v.key != video->key || v.pts_us != video->pts_us ||
            !std::equal(v.data.begin(), v.data.end(), video->data.begin(), video->data.end())) {
          std::abort();
        }
        check((op & 4) != 0 ? r.push(v, now) : r.push(*video, now));
        break;
      }
      case 1: {  // a fragment built from the input
        Video v;
        v.mon = in.byte() % 24;
        v.frame = in.byte() & 0x80 ? in.u64(8) : in.byte() % 32;
        v.nfrag = static_cast<std::uint16_t>(in.byte() % 6);
        v.frag = static_cast<std::uint16_t>(in.byte() % 6);
        v.key = (op & 4) != 0;
        v.pts_us = (op & 8) != 0;
        const ByteView d = in.take(in.byte() % 8 + 1);
        v.data.assign(d.begin(), d.end());
        check(r.push(std::move(v), now));
        break;
      }
      default:
        check(r.poll(now));
        break;
    }
  }
  return 0;
}
