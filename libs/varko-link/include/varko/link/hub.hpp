// The agent's end of the link and the engine's host factory inside the
// agent. Platforms and video streams it hands out keep their ids across
// helpers: every helper that attaches reopens each open platform and
// restarts each stream under its old id, so the sinks and sources in the
// engine's hands go on working with the next helper.
//
// Nothing is written to the pipe under the state mutex: commands go to a
// bounded outbox that one thread per link writes; a full outbox counts as a
// failed write and takes the link down. The reader never waits on a stream:
// when a stream's queue is full it drops frames up to the next key frame and
// asks the helper for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "varko/base/result.hpp"
#include "varko/core/video.hpp"
#include "varko/link/clock.hpp"
#include "varko/link/error.hpp"
#include "varko/link/helper_out.hpp"
#include "varko/link/msg.hpp"
#include "varko/link/stream.hpp"
#include "varko/peer/sinks.hpp"

namespace varko::link {

struct HubTimings {
  Duration platform_wait = std::chrono::seconds(10);  // for `opened`
  Duration video_wait = std::chrono::seconds(15);     // for `video_started`
  // next_frame fails once a stream has given no frame for this long,
  // whatever the state of the link.
  Duration frame_limit = std::chrono::seconds(30);
  // Bytes of commands waiting for the pipe: a burst of input fits many times
  // over, a helper that stops reading does not grow the agent without end.
  std::size_t outbox_bytes = std::size_t{32} << 20;
  std::size_t stream_queue = 8;  // frames waiting for the engine, per stream
};

struct HubOptions {
  HubTimings timings;
  std::shared_ptr<Clock> clock = steady_clock();
  // Handler of the secure attention sequence; the agent has none.
  std::shared_ptr<const std::function<void()>> sas;
};

class FrameQueue;
class FrameReader;

class Hub final : public core::HostFactory, public std::enable_shared_from_this<Hub> {
 public:
  static std::shared_ptr<Hub> create(LogFn log, HubOptions options = {});
  ~Hub() override;

  // Serves a freshly started helper until its link ends and says why it
  // ended. Blocks; called by the supervisor's thread.
  Result<void, IoError> attach(std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer);
  // Takes the link down: the helper's standard input closes.
  void detach();
  bool connected() const;

  Result<peer::Platform, std::string> platform() override;
  Result<std::unique_ptr<core::VideoSource>, core::VideoError> video(const peer::Monitor& monitor) override;

  // For tests: the id the next platform or stream gets.
  void set_next_id(std::uint32_t id);

 private:
  struct PlatSlot;
  struct VideoSlot;
  struct Link;
  struct State;
  class PlatHandle;
  class RemoteInput;
  class RemoteClipboard;
  class RemoteVideo;

  Hub(LogFn log, HubOptions options);
  void log(const std::string& line) const;
  // With the state mutex held: queues a command for the current link.
  // False when no link is up or the outbox is full (the link goes down).
  bool send(State& s, const Cmd& c);
  void take_down(State& s);
  std::uint32_t take_id(State& s);
  Result<void, IoError> read_loop(FrameReader& frames);
  void on_event(State& s, Evt e);
  void on_video(State& s, std::uint32_t stream, core::EncodedFrame frame);
  void write_loop(std::shared_ptr<Link> link, std::unique_ptr<ByteWriter> writer);

  LogFn log_;
  HubOptions options_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::unique_ptr<State> state_;
};

}  // namespace varko::link
