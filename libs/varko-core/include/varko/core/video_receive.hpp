// The viewer's video: every datagram of the session's connection goes through
// a Reassembler; completed frames go to the session's VideoSink; a lost frame
// asks the host for a key frame through the viewer loop, again every 300 ms
// until a frame of that monitor gets through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "varko/core/video.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/transport/session.hpp"

namespace varko::core {

inline constexpr std::uint64_t kVideoLossTimeoutMs = 200;
inline constexpr std::chrono::milliseconds kVideoTick{20};
inline constexpr std::chrono::milliseconds kKeyRequestRepeat{300};

// Puts a key-frame request for a monitor into the viewer loop's channel; it
// must not wait (a loop that is gone drops it).
using KeyRequestFn = std::function<void(std::uint32_t mon)>;

// Starts the video task in the session's group. It ends once the connection
// is closed or lost (a datagram of an unknown kind, an empty one or one that
// does not decode is dropped and reception goes on), or when the group is
// cancelled. The sink is called from it only, one call at a time.
void spawn_video(rt::TaskGroup& tasks, transport::SessionHandle session, std::unique_ptr<VideoSink> sink,
                 std::uint64_t loss_timeout_ms, KeyRequestFn request_key, rt::ClockHandle clock);

}  // namespace varko::core
