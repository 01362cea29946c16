// Sending a local file to the host of a running viewer session. `prepare`
// opens the file and gives the caller a FileTransfer (events and a cancel
// handle) and the SendJob that the viewer session runs as one task: it opens
// a stream of the file channel, offers the file, streams it in chunks of at
// most 64 KiB while hashing it with SHA-256, ends with the digest and waits
// for the host's confirmation. Progress and the outcome come as events;
// exactly one Done or Failed is the last event, then the queue closes. A
// queue that closes without one means the session ended and took the task.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/core/file_error.hpp"
#include "varko/core/file_stream.hpp"
#include "varko/peer/msg_file.hpp"
#include "varko/peer/viewer.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/watch.hpp"

namespace varko::core {


struct FileProgress {
  std::uint64_t sent = 0;   // file bytes passed so far
  std::uint64_t total = 0;  // the file's size
  friend bool operator==(const FileProgress&, const FileProgress&) = default;
};
struct FileDone {
  friend bool operator==(const FileDone&, const FileDone&) = default;
};
struct FileFailed {
  FileError error;
  friend bool operator==(const FileFailed&, const FileFailed&) = default;
};
using FileEvent = std::variant<FileProgress, FileDone, FileFailed>;

// Cancels a send from any thread, any number of times. Dropping it does not
// cancel; cancelling a finished send does nothing.
class FileCancel {
 public:
  FileCancel() = default;
  explicit FileCancel(std::shared_ptr<rt::WatchSender<bool>> flag) : flag_(std::move(flag)) {}
  void cancel() const {
    if (flag_) flag_->send(true);
  }

 private:
  std::shared_ptr<rt::WatchSender<bool>> flag_;
};

// The caller's handle on one send.
struct FileTransfer {
  std::string name;
  rt::Receiver<FileEvent> events;
  FileCancel cancel;
};

// An open file descriptor, closed once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// A prepared send, moved into its task.
struct SendJob {
  UniqueFd file;
  std::string name;
  std::uint64_t size = 0;
  peer::Tid tid{};
  rt::Sender<FileEvent> events;
  rt::WatchReceiver<bool> cancel;
};

struct PreparedSend {
  FileTransfer transfer;
  SendJob job;
};

namespace files {

inline constexpr std::size_t kChunk = 65536;
inline constexpr auto kAnswerLimit = std::chrono::seconds(60);
inline constexpr auto kWriteLimit = std::chrono::seconds(60);
inline constexpr auto kProgressEvery = std::chrono::milliseconds(100);
inline constexpr std::size_t kReadStep = 16384;

// Opens the file at `path` for sending; touches nothing remote. BadName when
// its last component is not a file name, LocalRead when it cannot be opened
// or is not a regular file. Blocks on the disk: not for a runtime thread.
Result<PreparedSend, FileError> prepare(const std::filesystem::path& path);

// Whether the session lets this viewer send files now: the host's limit in
// MB (0: none), or the refusal.
Result<std::uint64_t, peer::viewer::ViewerError> admit(const peer::viewer::ViewerSession& session);

inline constexpr std::string_view kFilesNotNegotiated = "archivos no negociados";
inline constexpr std::string_view kLeaseForbidsFiles = "el lease no permite archivos";

// What a send task runs with.
struct SendContext {
  StreamOpener open;
  rt::ClockHandle clock;
  rt::Executor blocking;  // the runtime's blocking pool: file reads and hashing
};

// The send task: runs the whole send and reports it on the job's events.
// Spawn it in the viewer session's task group; cancelling the task (the
// session ended) stops it where it is, with no final event.
rt::Task<void> run_send(SendContext ctx, SendJob job, std::uint64_t limit_mb);

}  // namespace files
}  // namespace varko::core
