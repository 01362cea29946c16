// The viewer's reassembly of video fragments into whole frames: frames come
// out strictly in frame-number order per monitor, an incomplete frame is
// waited for only a bounded time, and after a loss only a key frame is handed
// out until one arrives. No clock is read: every call takes `now_ms`, a
// monotonic time in milliseconds from any fixed origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "varko/base/result.hpp"
#include "varko/peer/msg.hpp"

namespace varko::peer {

namespace reassemble {

enum class LossCause : std::uint8_t {
  Missing,           // not complete when given up (also frames of which nothing came)
  Inconsistent,      // its fragments disagreed
  AwaitingKeyframe,  // complete, but not a key frame while one was awaited
};

// A frame to show: the fragments' data joined in order.
struct Complete {
  Bytes data;
  std::uint64_t frame = 0;
  std::uint64_t pts_us = 0;
  std::uint32_t mon = 0;
  bool key = false;
  friend bool operator==(const Complete&, const Complete&) = default;
};

// A frame number that will never be handed out.
struct Lost {
  std::uint64_t frame = 0;
  std::uint32_t mon = 0;
  LossCause cause = LossCause::Missing;
  friend bool operator==(const Lost&, const Lost&) = default;
};

// A frame of the monitor was lost; it now waits for a key frame.
struct KeyframeNeeded {
  std::uint32_t mon = 0;
  friend bool operator==(const KeyframeNeeded&, const KeyframeNeeded&) = default;
};

}  // namespace reassemble

// One `video` fragment whose data is borrowed from the datagram it was read
// from (the same fields as Video).
struct VideoView {
  static constexpr std::string_view wire_name = "video";
  std::uint32_t mon = 0;
  std::uint64_t frame = 0;
  std::uint16_t frag = 0;
  std::uint16_t nfrag = 0;
  bool key = false;
  std::uint64_t pts_us = 0;
  ByteView data;
  static constexpr auto fields() {
    return std::tuple{proto::field("mon", &VideoView::mon),     proto::field("frame", &VideoView::frame),
                      proto::field("frag", &VideoView::frag),   proto::field("nfrag", &VideoView::nfrag),
                      proto::field("key", &VideoView::key),     proto::field("pts_us", &VideoView::pts_us),
                      proto::field("data", &VideoView::data)};
  }
};

// Decodes one datagram message exactly as strictly as decode<Datagram>, but
// a video fragment's data stays in `in` instead of being copied out. Any
// other valid datagram message gives none.
Result<std::optional<VideoView>, WireError> decode_video_view(ByteView in);
// The same into `out` (the receiver's hot path: nothing is copied out of a
// result): true for a video fragment, false for any other valid datagram
// message, which leaves `out` as it was.
Result<bool, WireError> decode_video_view(ByteView in, VideoView& out);

using ReassemblyEvent = std::variant<reassemble::Complete, reassemble::Lost, reassemble::KeyframeNeeded>;

class Reassembler {
 public:
  // A monitor waits at most this long for the head frame once a newer frame
  // is complete (or the time-out, if shorter).
  static constexpr std::uint64_t kEarlyGiveUpMs = 40;
  // With this many frames pending the head is given up at once.
  static constexpr std::size_t kMaxPending = 8;
  // A gap reports at most this many lost frame numbers in one step.
  static constexpr std::uint64_t kMaxGapReport = 1024;
  // State is kept for at most this many monitors (as many as one `ready`
  // can announce); fragments of further monitors are dropped, so a peer
  // cannot grow memory by inventing monitor ids.
  static constexpr std::size_t kMaxMonitorStates = kMaxMonitors;

  explicit Reassembler(std::uint64_t timeout_ms) : timeout_ms_(timeout_ms) {}
  // It keeps pointers into its own state.
  Reassembler(const Reassembler&) = delete;
  Reassembler& operator=(const Reassembler&) = delete;

  // Takes one fragment (its data is copied) and returns what it caused.
  std::vector<ReassemblyEvent> push(const VideoView& fragment, std::uint64_t now_ms);
  std::vector<ReassemblyEvent> push(const Video& fragment, std::uint64_t now_ms);
  // Returns what the passing of time caused, over every monitor.
  std::vector<ReassemblyEvent> poll(std::uint64_t now_ms);

  std::size_t monitor_count() const { return mons_.size(); }
  // Frames pending for one monitor (0 for an unknown one).
  std::size_t pending(std::uint32_t mon) const;

 private:
  // Where a fragment's data sits in its frame's buffer; size 0 until it came.
  struct Piece {
    std::uint32_t offset = 0;
    std::uint16_t size = 0;
  };
  // The data of a frame is appended to one buffer as fragments arrive; when
  // they came in order that buffer is the frame.
  struct Slot {
    Bytes data;
    std::vector<Piece> parts;  // nfrag entries
    std::uint64_t pts_us = 0;
    std::uint64_t first_seen = 0;
    std::uint16_t nfrag = 0;
    // Fragments still to come. One field, so that the test for completion
    // reads only what the last push wrote.
    std::uint16_t missing = 0;
    bool key = false;
    bool bad = false;
    bool in_order = true;
    bool complete() const { return missing == 0; }
  };

  struct MonState {
    std::uint64_t next = 0;
    std::map<std::uint64_t, Slot> pending;
    // The slot the last fragment went to (its fragments mostly come one
    // after another): none once any pending frame is removed.
    Slot* last = nullptr;
    std::uint64_t last_frame = 0;
    bool ended = false;
    bool awaiting_key = true;
  };

  // The state of `mon`, made if there is room; none if not.
  MonState* state_for(std::uint32_t mon);

  void drain(std::uint32_t mon, MonState& s, std::uint64_t now_ms, std::vector<ReassemblyEvent>& out) const;

  std::uint64_t timeout_ms_;
  // Entries are never removed, so that a pointer to one stays valid.
  std::map<std::uint32_t, MonState> mons_;
  MonState* last_mon_ = nullptr;
  std::uint32_t last_mon_id_ = 0;
};

}  // namespace varko::peer
