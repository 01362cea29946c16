// The viewer side of one session: sets up the transport as the QUIC client,
// runs the viewer machine over the control stream, opens the input and
// clipboard streams the host's rights allow, receives the video into the
// session's sink, serves its owner's commands and reports the end. The owner
// keeps a ViewerHandle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "varko/base/result.hpp"
#include "varko/core/close_cause.hpp"
#include "varko/core/error.hpp"
#include "varko/core/file_send.hpp"
#include "varko/core/host_session.hpp"
#include "varko/core/link_probe.hpp"
#include "varko/core/session_lease.hpp"
#include "varko/core/session_services.hpp"
#include "varko/core/video.hpp"
#include "varko/peer/msg_input.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/watch.hpp"

namespace varko::core {

// Clipboard texts the host sent, for the owner to take once and drain.
class ClipInbox {
 public:
  ClipInbox();
  void put(std::string text) { tx_.try_send(std::move(text)); }
  // The receiving end, the first time only.
  std::optional<rt::Receiver<std::string>> take();

 private:
  explicit ClipInbox(rt::Channel<std::string> ch);
  rt::Sender<std::string> tx_;
  std::mutex mu_;
  std::optional<rt::Receiver<std::string>> rx_;
};
using ClipInboxHandle = std::shared_ptr<ClipInbox>;

namespace viewer {

using Reply = rt::OneShotSender<Result<void, CoreError>>;

namespace cmd {
struct Input {
  peer::InputMsg msg;
  std::shared_ptr<Reply> reply;
};
struct Password {
  peer::Password password;
};
struct SelectMonitor {
  std::uint32_t mon = 0;
};
struct Clipboard {
  std::string text;
  std::shared_ptr<Reply> reply;
};
struct Close {};
// A prepared file send; admitted, it runs as a task of the session.
struct SendFile {
  std::shared_ptr<SendJob> job;
  std::shared_ptr<Reply> reply;
};
}  // namespace cmd

using Cmd = std::variant<cmd::Input, cmd::Password, cmd::SelectMonitor, cmd::Clipboard, cmd::Close, cmd::SendFile>;

struct Context {
  rt::Executor ex;
  rt::Executor blocking;  // reading files that are sent
  rt::ClockHandle clock = rt::system_clock();
  std::string sid;
  proto::Lease lease;
  std::string build;
  rt::Receiver<SessionSignal> signals{nullptr};
  rt::Receiver<Cmd> commands{nullptr};
  ClipInboxHandle clip;
  std::unique_ptr<VideoSink> sink;
  LinkProbeHandle probe;
  std::optional<peer::Password> start_password;
  Connector connect;
  SessionServicesHandle services;
  std::uint64_t video_loss_timeout_ms = 200;
};

rt::Task<Result<CloseCause, CoreError>> session(Context& ctx);

// Runs `session`, turns an error into a cause, sends SESSION_END unless the
// service ended the session ("user" for Local, "error" for Transport and
// Error, else "ended"), publishes the closed status and then the cause.
rt::Task<CloseCause> run(Context ctx, rt::WatchSender<std::optional<CloseCause>> closed);

}  // namespace viewer

// What the owner keeps of one outgoing session.
class ViewerHandle {
 public:
  ViewerHandle(std::string sid, rt::Sender<viewer::Cmd> cmd, rt::WatchReceiver<std::optional<CloseCause>> closed,
               LinkProbeHandle link, ClipInboxHandle clip, rt::Executor blocking)
      : sid_(std::move(sid)), cmd_(std::move(cmd)), closed_(std::move(closed)), link_(std::move(link)),
        clip_(std::move(clip)), blocking_(std::move(blocking)) {}

  const std::string& sid() const { return sid_; }
  Result<void, CoreError> select_monitor(std::uint32_t mon);
  Result<void, CoreError> password(peer::Password pw);
  void close() { cmd_.try_send(viewer::cmd::Close{}); }
  std::optional<rt::Receiver<std::string>> take_clipboard() { return clip_->take(); }
  rt::Task<Result<void, CoreError>> send_input(peer::InputMsg msg);
  rt::Task<Result<void, CoreError>> send_clipboard(std::string text);
  // Sends a local file to the host: the transfer's events and cancel handle,
  // or why it cannot start (the file, the session's refusal, or the end of
  // the session). Opens the file on the blocking pool.
  rt::Task<Result<FileTransfer, CoreError>> send_file(std::filesystem::path path);
  // Waits for the end; the cause.
  rt::Task<CloseCause> wait_closed();
  // The cause once the session has ended; none while it runs.
  std::optional<CloseCause> ended();
  LinkProbe& link() { return *link_; }

 private:
  std::string sid_;
  rt::Sender<viewer::Cmd> cmd_;
  rt::WatchReceiver<std::optional<CloseCause>> closed_;
  LinkProbeHandle link_;
  ClipInboxHandle clip_;
  rt::Executor blocking_;
};

// Everything one viewer session needs, set up: the handle for its owner and
// the task to start (with the context's other fields filled by the caller).
struct ViewerStart {
  ViewerHandle handle;
  rt::Receiver<viewer::Cmd> commands;
  rt::WatchSender<std::optional<CloseCause>> closed;
  ClipInboxHandle clip;
  LinkProbeHandle probe;
};
// `blocking` is the pool where the handle opens the files it sends.
ViewerStart make_viewer(std::string sid, rt::Executor blocking, rt::ClockHandle clock = rt::system_clock());

}  // namespace varko::core
