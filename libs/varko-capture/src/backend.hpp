// The running capture helper: its child process, the reader thread that turns
// its standard output into frames, and its standard input for key requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "varko/base/result.hpp"
#include "varko/capture/child.hpp"
#include "varko/core/video.hpp"

namespace varko::capture::backend {

// Bounded queue between the reader thread (producer) and next_frame
// (consumer). The reader waits while it is full; the consumer waits while it
// is empty and the reader still runs.
class FrameQueue {
 public:
  static constexpr std::size_t kCapacity = 8;

  // False when the consumer has gone.
  bool push(core::EncodedFrame frame);
  // A frame, or nothing once the reader has ended and the queue is drained.
  std::optional<core::EncodedFrame> pop();
  void producer_done();
  void consumer_gone();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<core::EncodedFrame> items_;
  bool producer_done_ = false;
  bool consumer_gone_ = false;
};

// The standard input of the running helper, shared with every key-frame
// requester; swapped on relaunch.
struct StdinSlot {
  std::mutex mu;
  Fd fd;
};

// One running helper with its reader thread.
struct Lanzado {
  Child child;
  Fd input;
  std::shared_ptr<FrameQueue> queue;
  std::thread reader;

  Lanzado() = default;
  Lanzado(Lanzado&&) noexcept = default;
  Lanzado& operator=(Lanzado&&) noexcept;
  ~Lanzado();
  // Stops the helper and its reader: the queue's consumer leaves (a reader
  // blocked on a full queue wakes), the child is killed and reaped (a reader
  // blocked on the pipe sees its end), the reader is joined.
  void stop() noexcept;
};

// Starts one helper and its reader; the launch text on failure.
Result<Lanzado, std::string> lanzar(const std::string& path);

class Conducto {
 public:
  static Result<std::unique_ptr<Conducto>, std::string> arrancar(std::chrono::milliseconds pause);
  // Kills and reaps the helper; requesters that outlive it find the slot
  // empty.
  ~Conducto();
  core::NextFrame siguiente();
  const std::shared_ptr<StdinSlot>& slot() const noexcept { return slot_; }
  // Writes the key request "k"; a failed write empties the slot.
  static void pedir_clave(StdinSlot& slot) noexcept;

 private:
  Conducto(std::string path, Lanzado first, std::chrono::milliseconds pause);
  std::string path_;
  Lanzado current_;
  std::shared_ptr<StdinSlot> slot_;
  std::uint32_t relaunches_ = 0;
  std::chrono::milliseconds pause_;
};

}  // namespace varko::capture::backend
