// The helper's standard output, the link's one writer on the helper side.
// Every frame is written whole under one mutex. Video threads write their
// frames and their own events directly (they may wait on the pipe); the
// serve loop, the clipboard watcher and the log post events to an outbox
// that a thread of its own writes, so that reading commands never waits on
// the pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "varko/base/result.hpp"
#include "varko/core/video.hpp"
#include "varko/link/error.hpp"
#include "varko/link/msg.hpp"
#include "varko/link/stream.hpp"

namespace varko::link {

class HelperOut {
 public:
  explicit HelperOut(std::unique_ptr<ByteWriter> out);
  ~HelperOut();
  HelperOut(const HelperOut&) = delete;
  HelperOut& operator=(const HelperOut&) = delete;

  // One event now, from the calling thread.
  Result<void, IoError> emit(const Evt& e);
  // One kind-1 frame now, from the calling thread.
  Result<void, IoError> write_video(std::uint32_t stream, const core::EncodedFrame& frame);
  // For a dying process: the event only when the mutex comes free within
  // `bound`; false when it did not or the write failed.
  bool emit_within(const Evt& e, std::chrono::milliseconds bound);

  // Queues an event for the outbox thread (started on the first post). An
  // event too large for a frame fails here with "mensaje demasiado grande";
  // log lines beyond kMaxQueuedLogs waiting are dropped.
  Result<void, IoError> post(const Evt& e);
  // The error that ended the outbox thread, once one did.
  std::optional<IoError> failed() const;
  // Writes what is queued (for at most `bound`) and ends the outbox thread.
  // False when the thread is stuck in a write: the caller then ends the
  // process without destroying this object.
  bool drain(std::chrono::milliseconds bound);

  static constexpr std::size_t kMaxQueuedLogs = 1024;

 private:
  Result<void, IoError> write_json(std::string_view json);
  void run_outbox();

  std::timed_mutex write_mu_;
  std::unique_ptr<ByteWriter> out_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable drained_;
  std::deque<std::pair<std::string, bool>> queue_;  // (JSON, is a log line)
  std::size_t logs_ = 0;
  bool stop_ = false;
  bool busy_ = false;
  std::optional<IoError> failed_;
  std::thread thread_;
};

using LogFn = std::shared_ptr<const std::function<void(const std::string&)>>;

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// The helper's logging over the link: the log function posts each line as a
// `log` event. `log_lines` splits written bytes into lines as the structured
// logger's output does: invalid UTF-8 replaced, "\r\n" and "\n" ends, blank
// lines skipped, trailing white space removed.
LogFn helper_log(std::shared_ptr<HelperOut> out);
void log_lines(std::string_view bytes, const std::function<void(const std::string&)>& line);

// Replaces the process's terminate handler: "pánico: {}" goes out as a log
// event if the writer's mutex comes free within 200 ms, then the process
// aborts.
void install_panic_hook(std::shared_ptr<HelperOut> out);

}  // namespace varko::link
