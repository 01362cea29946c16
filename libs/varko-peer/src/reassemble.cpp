#include "varko/peer/reassemble.hpp"

#include <algorithm>
#include <limits>

namespace varko::peer {

using reassemble::Complete;
using reassemble::KeyframeNeeded;
using reassemble::LossCause;
using reassemble::Lost;

std::size_t Reassembler::pending(std::uint32_t mon) const {
  auto it = mons_.find(mon);
  return it == mons_.end() ? 0 : it->second.pending.size();
}

std::vector<ReassemblyEvent> Reassembler::push(Video f, std::uint64_t now_ms) {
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
      slot.pts_us = f.pts_us;
      slot.first_seen = now_ms;
      slot.nfrag = f.nfrag;
      slot.key = f.key;
    }
    if (slot.nfrag != f.nfrag || slot.key != f.key || slot.pts_us != f.pts_us) {
      slot.bad = true;
      slot.parts = {};  // a bad frame is never handed out; free its data now
    } else if (!slot.bad && slot.parts[f.frag].empty()) {
      slot.parts[f.frag] = std::move(f.data);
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
        std::size_t total = 0;
        for (const auto& p : done.parts) total += p.size();
        c.data.reserve(total);
        for (const auto& p : done.parts) c.data.insert(c.data.end(), p.begin(), p.end());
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
