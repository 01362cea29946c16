// The video plane: every frame of every viewer session goes to the app as one
// record on the video connection, whole and in order.
//
// Record (little-endian): u32 length of the access unit, u8 key flag, u64 pts
// in microseconds, u8 length n of the app's session id, the id, the access
// unit.
//
// The queue toward the video connection is bounded. When the app reads too
// slowly and the queue is full, a session drops whole frames from that one on
// up to its next key frame that fits, so that the app's decoder never sees a
// frame whose references were dropped; a key frame replaces what its session
// still has waiting, so the app never gets frames older than the newest key
// frame but for what its connection's send buffer already holds. A new app
// connection gets each session's video from its next key frame on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varko/core/video.hpp"
#include "varko/rt/queue.hpp"
#include "varko/sidecar/listen.hpp"

namespace varko::sidecar {

// Records the queue toward the app holds at most.
inline constexpr std::size_t kVideoQueueRecords = 64;
// The send buffer of an app's video connection: what the app gets of the
// time before it stopped reading, once it reads again.
inline constexpr int kVideoSendBuffer = 64 * 1024;

// One encoded record, with its session id and key flag read back from it.
struct VideoRecord {
  std::vector<std::uint8_t> bytes;
  bool key() const { return bytes.size() > 4 && bytes[4] == 1; }
  std::string_view session() const;
};

namespace detail {
struct VideoQueueCore;
}

// The sinks' end of the queue toward the video server. Copies share the
// queue; it closes when the last copy is gone.
class VideoSender {
 public:
  explicit VideoSender(std::shared_ptr<detail::VideoQueueCore> core);
  VideoSender(const VideoSender& other);
  VideoSender(VideoSender&&) noexcept = default;
  VideoSender& operator=(VideoSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~VideoSender();
  // Queues one record. A key frame first drops the records of its session
  // still waiting: the app needs nothing older than the newest key frame.
  // False when the queue is full or closed.
  bool try_send(VideoRecord record);
  bool closed() const;

 private:
  std::shared_ptr<detail::VideoQueueCore> core_;
};

// The video server's end: records in the order they were queued.
class VideoReceiver {
 public:
  explicit VideoReceiver(std::shared_ptr<detail::VideoQueueCore> core);
  VideoReceiver(VideoReceiver&&) noexcept = default;
  VideoReceiver& operator=(VideoReceiver&&) noexcept = default;
  ~VideoReceiver();
  // The next record; none once the queue is closed and empty.
  rt::Task<std::optional<VideoRecord>> receive();
  void close();

 private:
  std::shared_ptr<detail::VideoQueueCore> core_;
};

struct VideoQueue {
  VideoSender tx;
  VideoReceiver rx;
};

// The bounded queue between the sessions' sinks and the video server.
VideoQueue video_queue(std::size_t capacity = kVideoQueueRecords);

// One record, built in one allocation of its exact size. The session id is
// 1 to 64 bytes (checked by whoever accepted it).
std::vector<std::uint8_t> encode_record(std::string_view session, bool key, std::uint64_t pts_us,
                                        std::span<const std::uint8_t> access_unit);

namespace stats {
// A viewer session's counters, shared between its video sink and its
// statistics task.
struct Counters {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> size{0};  // width << 32 | height; 0 unknown
  std::atomic<std::uint32_t> monitor{0};
};
}  // namespace stats

// The video sink of one viewer session.
class SessionSink final : public core::VideoSink {
 public:
  SessionSink(std::string session, std::shared_ptr<std::atomic<std::uint64_t>> frame_count,
              std::shared_ptr<stats::Counters> counters, std::optional<VideoSender> video);

  void on_frame(std::uint32_t monitor, std::uint64_t frame, std::uint64_t pts_us, bool key,
                std::vector<std::uint8_t> data) override;
  void on_keyframe_needed(std::uint32_t monitor) override;

  // Records queued and frames dropped because the queue was full.
  std::uint64_t queued() const { return queued_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::string session_;
  std::shared_ptr<std::atomic<std::uint64_t>> frame_count_;
  std::shared_ptr<stats::Counters> counters_;
  std::optional<VideoSender> video_;
  bool dropping_ = false;
  std::uint64_t queued_ = 0;
  std::uint64_t dropped_ = 0;
};

// What the video server has done, for whoever watches it.
struct VideoServerStats {
  std::atomic<std::uint64_t> connections{0};  // app connections taken
  std::atomic<std::uint64_t> taken{0};        // records taken from the queue
  std::atomic<std::uint64_t> written{0};      // records written to an app connection
};

// Serves the video connection: takes app connections on `listener` (a new one
// replaces the old one) and writes every record from the queue whole to the
// connection of the moment, each session from its first key frame on;
// without a connection the record is discarded. Ends when
// the queue closes or accepting fails. Runs on a strand (as every task of a
// task group does).
rt::Task<void> servir_video(Escucha listener, VideoReceiver records,
                            std::shared_ptr<VideoServerStats> stats = nullptr);

}  // namespace varko::sidecar
