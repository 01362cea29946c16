// Test support for whole sessions: a host factory over in-memory sinks and
// synthetic video, a video sink that checks the order of what arrives, a
// recorder of what the session tasks report, and the run of one host task and
// one viewer task over a given pair of connectors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "varko/core/host_session.hpp"
#include "varko/core/platform.hpp"
#include "varko/core/synthetic_h264.hpp"
#include "varko/core/video_send.hpp"
#include "varko/core/viewer_session.hpp"
#include "varko/peer/memory_sinks.hpp"
#include "varko/rt/task_group.hpp"

namespace varko::core::testing {

using namespace std::chrono_literals;

// Waits on a condition variable for a predicate, with a generous bound.
template <class Pred>
bool wait_until(std::mutex& mu, std::condition_variable& cv, Pred pred, std::chrono::seconds limit = 15s) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, limit, pred);
}

// A synthetic source that honours key-frame requests with its next frame.
class KeyedSource final : public VideoSource {
 public:
  explicit KeyedSource(std::shared_ptr<std::atomic<int>> requests)
      : inner_(std::nullopt, 33ms, 7, 1000000), requests_(std::move(requests)),
        want_key_(std::make_shared<std::atomic<bool>>(false)) {}
  NextFrame next_frame() override {
    auto f = inner_.frame(n_);
    if (want_key_->exchange(false)) {
      auto key = inner_.frame(0);
      key.pts_us = f.pts_us;
      f = std::move(key);
    }
    ++n_;
    return f;
  }
  std::chrono::microseconds frame_interval() const override { return 33ms; }
  std::optional<KeyframeRequester> keyframe_requester() const override {
    auto want = want_key_;
    auto count = requests_;
    return std::make_shared<const std::function<void()>>([want, count] {
      ++*count;
      *want = true;
    });
  }

 private:
  SyntheticH264 inner_;
  std::uint64_t n_ = 0;
  std::shared_ptr<std::atomic<int>> requests_;
  std::shared_ptr<std::atomic<bool>> want_key_;
};

class TestFactory final : public HostFactory {
 public:
  std::shared_ptr<peer::RecordingInput::Log> input_log;
  std::shared_ptr<peer::MemoryClipboard::State> clipboard;
  std::shared_ptr<std::atomic<int>> key_requests = std::make_shared<std::atomic<int>>(0);
  bool fail_platform = false;
  bool keyed_source = false;
  bool sas = false;  // the input sink performs the secure attention sequence
  std::vector<peer::Monitor> monitors{peer::single_monitor()};
  std::function<Result<std::unique_ptr<VideoSource>, VideoError>()> make_video;
  std::shared_ptr<std::atomic<int>> videos_opened = std::make_shared<std::atomic<int>>(0);

  Result<peer::Platform, std::string> platform() override {
    if (fail_platform) return err(std::string("el asistente no contesta"));
    auto input = std::make_unique<peer::RecordingInput>(sas);
    auto clip = std::make_unique<peer::MemoryClipboard>();
    input_log = input->log();
    clipboard = clip->state();
    return peer::Platform{std::move(input), std::move(clip),
                          std::make_unique<peer::FixedScreen>(monitors),
                          std::make_unique<NoFiles>()};
  }
  Result<std::unique_ptr<VideoSource>, VideoError> video(const peer::Monitor&) override {
    ++*videos_opened;
    if (make_video) return make_video();
    if (keyed_source) return std::unique_ptr<VideoSource>(std::make_unique<KeyedSource>(key_requests));
    return std::unique_ptr<VideoSource>(std::make_unique<SyntheticH264>(SyntheticH264::standard()));
  }
};

// Frames as the viewer's sink sees them.
struct SinkLog {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t frames = 0;
  std::size_t keys = 0;
  std::size_t keyframe_needed = 0;
  std::optional<std::uint64_t> last;
  std::optional<std::uint32_t> last_mon;
  bool out_of_order = false;
  std::vector<std::vector<std::uint8_t>> kept;  // the units, when asked to keep them
  bool keep = false;
};

class CountingSink final : public VideoSink {
 public:
  explicit CountingSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  void on_frame(std::uint32_t mon, std::uint64_t frame, std::uint64_t, bool key, std::vector<std::uint8_t> data) override {
    std::lock_guard lock(log_->mu);
    // Frame numbers grow per monitor; a switch starts another sequence.
    if (log_->last && log_->last_mon == mon && frame <= *log_->last) log_->out_of_order = true;
    log_->last = frame;
    log_->last_mon = mon;
    ++log_->frames;
    if (key) ++log_->keys;
    if (log_->keep) log_->kept.push_back(std::move(data));
    log_->cv.notify_all();
  }
  void on_keyframe_needed(std::uint32_t) override {
    std::lock_guard lock(log_->mu);
    ++log_->keyframe_needed;
    log_->cv.notify_all();
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

// What the session tasks report.
class RecordingServices final : public SessionServices {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SessionStatus> statuses;
  std::vector<std::string> ends;
  std::size_t alives = 0;
  struct Answer {
    bool allowed = false;
    std::string reason;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  std::vector<Answer> answers;  // AUTHZ_RESULT
  bool fail_allowance = false;  // the service cannot be told that the session is let in

  void status(const std::string&, const SessionStatus& s) override {
    std::lock_guard lock(mu);
    statuses.push_back(s);
    cv.notify_all();
  }
  void alive(const std::string&, PathKind, std::uint64_t) override {
    std::lock_guard lock(mu);
    ++alives;
  }
  rt::Task<Result<void, std::string>> session_end(const std::string&, const std::string& reason) override {
    std::lock_guard lock(mu);
    ends.push_back(reason);
    co_return Result<void, std::string>{};
  }
  rt::Task<Result<void, std::string>> authz_result(const std::string&, bool allowed, const std::string& reason) override {
    std::lock_guard lock(mu);
    answers.push_back(Answer{allowed, reason});
    if (allowed && fail_allowance) co_return err(std::string("conexión perdida"));
    co_return Result<void, std::string>{};
  }
  std::size_t count(SessionStatus::Phase p) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& s : statuses) n += s.phase == p ? 1 : 0;
    return n;
  }
  bool wait_phase(SessionStatus::Phase p, std::size_t n = 1) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 15s, [&] {
      std::size_t k = 0;
      for (const auto& s : statuses) k += s.phase == p ? 1 : 0;
      return k >= n;
    });
  }
  SessionStatus last() {
    std::lock_guard lock(mu);
    return statuses.empty() ? SessionStatus{} : statuses.back();
  }
};

// A lease for a session between two device ids, valid from `now` for 600 s.
inline proto::Lease test_lease(std::string sid, std::string viewer, std::string host, std::uint64_t now,
                               std::string authz = "manual", std::string intent = "control") {
  proto::Lease l;
  l.sid = std::move(sid);
  l.org = "org-1";
  l.viewer = std::move(viewer);
  l.host = std::move(host);
  l.vfp = Bytes(32, 1);
  l.hfp = Bytes(32, 2);
  l.authz = std::move(authz);
  l.intent = std::move(intent);
  l.iat = now;
  l.exp = now + 600;
  l.mon = 4;
  l.clipboard = true;
  l.kid = "k1";
  return l;
}

// One host task and one viewer task, started on the runtime; the test drives
// them through the handle, the guard and the channels, and collects both
// causes.
struct RunningSession {
  std::shared_ptr<ManualLease> guard = std::make_shared<ManualLease>();
  SessionLeaseHandle lease;  // the guard the host session runs with
  rt::Sender<SessionSignal> host_signals{nullptr};
  rt::Sender<SessionSignal> viewer_signals{nullptr};
  rt::Sender<EndRequest> end_request{nullptr};
  std::optional<ViewerHandle> viewer;
  std::future<CloseCause> host_cause;
  std::future<CloseCause> viewer_cause;
  std::shared_ptr<RecordingServices> host_services = std::make_shared<RecordingServices>();
  std::shared_ptr<RecordingServices> viewer_services = std::make_shared<RecordingServices>();
  std::shared_ptr<SinkLog> sink = std::make_shared<SinkLog>();
};

struct SessionSetup {
  rt::Runtime* rt = nullptr;
  std::shared_ptr<TestFactory> factory;
  PasswordGuardHandle password;
  proto::Lease lease;
  std::shared_ptr<std::atomic<std::uint64_t>> signed_now;
  Connector host_connect;
  Connector viewer_connect;
  std::optional<peer::Password> start_password;
  bool keep_frames = false;
  std::optional<std::string> own_dev_id;  // the host's device id; the lease's host when absent
  SessionLeaseHandle guard;                // a ManualLease when absent
  rt::ClockHandle host_clock;              // the system clock when absent
  std::optional<rt::OneShotReceiver<Decision>> decision;  // someone at the host is asked
  rt::Duration approval_wait = 60s;
};

// The host task alone, with the setup's host connector; fills the host's
// fields of `r`.
inline void start_host(SessionSetup& s, RunningSession& r) {
  r.lease = s.guard ? s.guard : r.guard;
  auto [hs_tx, hs_rx] = rt::unbounded<SessionSignal>();
  auto [end_tx, end_rx] = rt::unbounded<EndRequest>();
  r.host_signals = std::move(hs_tx);
  r.end_request = std::move(end_tx);

  host::Context h;
  h.ex = s.rt->executor();
  h.blocking = s.rt->blocking_executor();
  h.signed_now = [now = s.signed_now] { return now->load(); };
  h.sid = s.lease.sid;
  h.lease = s.lease;
  h.own_dev_id = s.own_dev_id.value_or(s.lease.host);
  h.build = "varko-test 1";
  h.guard = r.lease;
  h.signals = std::move(hs_rx);
  h.end_requests = std::move(end_rx);
  h.config = HostConfig{s.factory, s.password};
  h.connect = s.host_connect;
  h.services = r.host_services;
  if (s.host_clock) h.clock = s.host_clock;
  h.decision = std::move(s.decision);
  h.approval_wait = s.approval_wait;
  r.host_cause = boost::asio::co_spawn(s.rt->executor(), host::run(std::move(h)), boost::asio::use_future);
}

// The viewer task alone, with the setup's viewer connector; fills the
// viewer's fields of `r`.
inline void start_viewer(SessionSetup& s, RunningSession& r) {
  r.sink->keep = s.keep_frames;
  auto [vs_tx, vs_rx] = rt::unbounded<SessionSignal>();
  r.viewer_signals = std::move(vs_tx);

  auto start = make_viewer(s.lease.sid, s.rt->blocking_executor());
  viewer::Context v;
  v.ex = s.rt->executor();
  v.sid = s.lease.sid;
  v.lease = s.lease;
  v.build = "varko-test 1";
  v.signals = std::move(vs_rx);
  v.commands = std::move(start.commands);
  v.clip = start.clip;
  v.sink = std::make_unique<CountingSink>(r.sink);
  v.probe = start.probe;
  v.start_password = std::move(s.start_password);
  v.connect = s.viewer_connect;
  v.services = r.viewer_services;
  r.viewer.emplace(std::move(start.handle));
  r.viewer_cause = boost::asio::co_spawn(s.rt->executor(), viewer::run(std::move(v), std::move(start.closed)),
                                         boost::asio::use_future);
}

inline RunningSession start_session(SessionSetup s) {
  RunningSession r;
  start_host(s, r);
  start_viewer(s, r);
  return r;
}

inline std::size_t tasks_left(rt::Runtime& rt) {
  return rt::running_tasks_of(&static_cast<boost::asio::execution_context&>(rt.context()));
}

// Waits until no task is left on the runtime, at most `limit`; whether none is.
inline bool tasks_end(rt::Runtime& rt, std::chrono::seconds limit = 5s) {
  return rt::wait_no_tasks_of(&static_cast<boost::asio::execution_context&>(rt.context()), limit);
}

}  // namespace varko::core::testing
