// The host's video: a pump thread per source pulls access units at the
// source's pace into a queue of two, and a sender task on the runtime numbers
// each frame, cuts it into datagrams of kind 16 and sends them, pausing 1 ms
// after every 16 datagrams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "varko/base/result.hpp"
#include "varko/core/error.hpp"
#include "varko/core/frame_queue.hpp"
#include "varko/core/session_lease.hpp"
#include "varko/core/video.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/transport/session.hpp"

namespace varko::core {

inline constexpr std::size_t kFrameQueueCapacity = 2;
inline constexpr std::size_t kDatagramsPerBurst = 16;

// Frame numbers of one monitor for the whole session.
using FrameCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Lets a viewer's key-frame requests through at most once every 200 ms; a
// refused request does not move the window.
class KeyGate {
 public:
  static constexpr std::chrono::milliseconds kMinGap{200};
  bool admit(rt::Instant now);

 private:
  std::optional<rt::Instant> last_;
};

// Why a source stopped by itself: its error, or none at the end of its
// stream.
struct SourceEnd {
  std::optional<VideoError> error;
};

// What the pump thread leaves for the sender: set, before the queue end is
// dropped, when the source stopped by itself.
struct PumpOutcome {
  std::mutex mu;
  std::optional<SourceEnd> end;
};

// The pump thread's body: pulls frames, hands them over (waiting while the
// queue is full) and paces them at the source's interval without bursting
// after a stall. Ends at the end of the stream, on a source error (logged) or
// once the receiving end is gone; then records why in `outcome` (when there is
// one),
// drops the queue end and the source.
void pump_source(std::unique_ptr<VideoSource> source, FrameSender out, std::shared_ptr<PumpOutcome> outcome);

// Pump threads alive in this process, and a wait until none is (for tests
// and an orderly shutdown): true when none was left within the limit.
std::size_t live_video_pumps();
bool wait_video_pumps_idle(std::chrono::milliseconds limit);

// One running video of a host session: its sender task (in its own group, so
// that stopping it cancels it) and the source's key-frame requester.
struct RunningVideo {
  std::uint32_t mon = 0;
  std::unique_ptr<rt::TaskGroup> sender;
  std::optional<KeyframeRequester> requester;
};

// Called by the sender task, once, when its source stopped by itself and
// every frame it gave has been sent.
using SourceEnded = std::function<void(SourceEnd)>;

// Opens a source from the factory, starts its pump thread and the sender
// task. The error is the source's, as the engine's video variant; a thread
// that cannot be created is reported the same way.
Result<RunningVideo, CoreError> start_video(rt::Executor ex, HostFactory& factory, const peer::Monitor& monitor,
                                            transport::SessionHandle session, SessionLeaseHandle lease,
                                            FrameCounter frame_ids, rt::ClockHandle clock,
                                            SourceEnded on_end = nullptr);

}  // namespace varko::core
