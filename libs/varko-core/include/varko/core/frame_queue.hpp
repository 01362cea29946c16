// The hand-over of encoded frames from a video pump thread (a plain thread
// that may block) to the session's sender task (a runtime task that must
// not). Bounded: while it is full the pump thread waits. Either end going
// away closes it; the receiver still gets the frames queued before.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "varko/core/video.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/wait_queue.hpp"

namespace varko::core {

namespace detail {
struct FrameQueueCore {
  explicit FrameQueueCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::deque<EncodedFrame> items;
  std::size_t capacity;
  bool closed = false;
  std::condition_variable room;  // the pump thread waits here
  rt::WaitQueue readers;         // the sender task waits here
  void close();
};
}  // namespace detail

class FrameSender {
 public:
  explicit FrameSender(std::shared_ptr<detail::FrameQueueCore> core) : core_(std::move(core)) {}
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&&) noexcept = default;
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  ~FrameSender();

  // Waits for room; false (the frame stays with the caller) once the
  // receiving end is gone. Never call it from a runtime thread.
  bool send_blocking(EncodedFrame& frame);

 private:
  std::shared_ptr<detail::FrameQueueCore> core_;
};

class FrameReceiver {
 public:
  explicit FrameReceiver(std::shared_ptr<detail::FrameQueueCore> core) : core_(std::move(core)) {}
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) noexcept = default;
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;
  ~FrameReceiver();

  // The next frame; none once the sender is gone and the queue is empty.
  rt::Task<std::optional<EncodedFrame>> receive();

 private:
  std::shared_ptr<detail::FrameQueueCore> core_;
};

std::pair<FrameSender, FrameReceiver> frame_queue(std::size_t capacity);

}  // namespace varko::core
