// Test support: one whole session over the in-memory link, host and viewer
// tasks of the engine, whose host platform and video come from the host
// factory in Screen mode (the capture helper on the test's X server) and
// whose viewer hands every frame to a given sink.
#pragma once

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "varko/capture/screen_capture.hpp"
#include "varko/core/host_session.hpp"
#include "varko/core/session_lease.hpp"
#include "varko/core/session_services.hpp"
#include "varko/core/viewer_session.hpp"
#include "varko/device/software_key.hpp"
#include "varko/host/factory.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/transport/memory_link.hpp"
#include "varko/transport/session.hpp"

namespace varko::e2e {

inline transport::LocalIdentityHandle make_identity() {
  auto key = device::SoftwareKey::generate();
  auto identity = transport::LocalIdentity::create(std::make_shared<device::SoftwareKey>(std::move(key).value()));
  return *identity;
}

class QuietServices final : public core::SessionServices {
 public:
  void status(const std::string&, const core::SessionStatus&) override {}
  void alive(const std::string&, core::PathKind, std::uint64_t) override {}
  rt::Task<Result<void, std::string>> authz_result(const std::string&, bool, const std::string&) override {
    co_return Result<void, std::string>();
  }
  rt::Task<Result<void, std::string>> session_end(const std::string&, const std::string&) override {
    co_return Result<void, std::string>();
  }
};

class SessionRig {
 public:
  // Starts both sides; the host's capture helper is `helper`.
  SessionRig(const char* helper, std::unique_ptr<core::VideoSink> sink) {
    ::setenv(capture::kHelperVariable, helper, 1);
    const auto viewer_id = make_identity();
    const auto host_id = make_identity();
    auto [vpath, hpath] = transport::MemoryLink::pair();
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    proto::Lease lease;
    lease.sid = "s-x11";
    lease.org = "org";
    lease.viewer = "viewer-dev";
    lease.host = "host-dev";
    lease.vfp.assign(viewer_id->fingerprint().bytes.begin(), viewer_id->fingerprint().bytes.end());
    lease.hfp.assign(host_id->fingerprint().bytes.begin(), host_id->fingerprint().bytes.end());
    lease.authz = "manual";
    lease.intent = "control";
    lease.iat = now;
    lease.exp = now + 600;
    lease.mon = 1;
    lease.kid = "k";

    auto ex = rt_.executor();
    auto connector = [ex](transport::DatagramPathHandle path, transport::LocalIdentityHandle id,
                          transport::SessionParams p) -> core::Connector {
      return [ex, path, id, p]() { return transport::Session::connect(ex, path, id, p, {}); };
    };
        host::FactoryConfig fc;
    fc.mode = host::Screen{};
    core::host::Context hctx{
        .ex = ex,
        .blocking = rt_.blocking_executor(),
        .clock = rt::system_clock(),
        .signed_now = [now] { return now; },
        .sid = lease.sid,
        .lease = lease,
        .own_dev_id = lease.host,
        .build = "test",
        .guard = std::make_shared<core::ManualLease>(),
        .signals = std::move(host_signals_.rx),
        .end_requests = std::move(host_ends_.rx),
        .config = core::HostConfig{std::make_shared<host::Factory>(std::move(fc)), nullptr},
        .connect = connector(hpath, host_id, transport::SessionParams{lease.sid, viewer_id->fingerprint(), true, false}),
        .services = std::make_shared<QuietServices>(),
    };

      core::viewer::Context vctx{
        .ex = ex,
        .blocking = rt_.blocking_executor(),
        .clock = rt::system_clock(),
        .sid = lease.sid,
        .lease = lease,
        .build = "test",
        .signals = std::move(viewer_signals_.rx),
        .commands = std::move(start_.commands),
        .clip = start_.clip,
        .sink = std::move(sink),
        .probe = start_.probe,
        .start_password = std::nullopt,
        .connect = connector(vpath, viewer_id, transport::SessionParams{lease.sid, host_id->fingerprint(), false, false}),
        .services = std::make_shared<QuietServices>(),
        .video_loss_timeout_ms = 200,
    };

    host_done_ = boost::asio::co_spawn(ex, core::host::run(std::move(hctx)), boost::asio::use_future);
    viewer_done_ = boost::asio::co_spawn(ex, core::viewer::run(std::move(vctx), std::move(start_.closed)),
                                         boost::asio::use_future);
  }

  // Closes the session from the viewer; true when both sides ended in time.
  bool close() {
    start_.handle.close();
    const bool ended = viewer_done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                       host_done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::unsetenv(capture::kHelperVariable);
    return ended;
  }

 private:
  rt::Runtime rt_{4, 1};
  // The service's side of the session's queues: kept open for its whole life
  // (a closed end-request queue ends the host session).
  rt::Channel<core::SessionSignal> host_signals_ = rt::unbounded<core::SessionSignal>();
  rt::Channel<core::EndRequest> host_ends_ = rt::unbounded<core::EndRequest>();
  rt::Channel<core::SessionSignal> viewer_signals_ = rt::unbounded<core::SessionSignal>();
  core::ViewerStart start_ = core::make_viewer("s-x11", rt_.blocking_executor());
  std::future<core::CloseCause> host_done_;
  std::future<core::CloseCause> viewer_done_;
};

}  // namespace varko::e2e
