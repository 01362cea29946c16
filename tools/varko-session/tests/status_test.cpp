// What the status watcher turns the engine's status into: the state texts of
// sessions, the device's readiness, the inbound fields and the stats window.
#include <gtest/gtest.h>

#include "varko/sidecar/status.hpp"

namespace varko::sidecar {
namespace {

namespace ss = core::session_state;
using namespace std::chrono_literals;

core::SessionInfo session(core::SessionState state, std::string intent = "control") {
  core::SessionInfo s;
  s.state = std::move(state);
  s.sid = "ses_1";
  s.peer = "dv_visor";
  s.intent = std::move(intent);
  return s;
}

ss::Active active(core::PathKind path) {
  ss::Active a;
  a.path = path;
  return a;
}

TEST(Status, StateTexts) {
  ss::Active mons = active(core::PathKind::Direct);
  mons.monitors = {peer::Monitor{.id = 2}, peer::Monitor{.id = 1, .primary = true}, peer::Monitor{.id = 3}};
  mons.peer_os = "linux12";
  mons.sas = true;
  mons.wm = true;
  ss::Active bad_os = active(core::PathKind::Unknown);
  bad_os.peer_os = "Linux 12";
  struct Row {
    const char* name;
    core::SessionInfo info;
    std::string text;
  };
  const std::vector<Row> rows{
      {"asking", session(ss::Asking{"manual"}), "entrante"},
      {"establishing", session(ss::Establishing{}), "estableciendo"},
      {"password_first", session(ss::AwaitingPassword{}), "contraseña"},
      {"password_again", session(ss::AwaitingPassword{2, peer::AuthResult{false, peer::AuthReason::Bad, 2}}),
       "contraseña resultado=bad espera=2"},
      {"active_relay_view", session(active(core::PathKind::Relay), "view"),
       "activa ruta=Relay marca_de_agua=false intent=view"},
      {"active_full", session(mons, "anything"),
       "activa ruta=Direct marca_de_agua=true intent=control mons=1,2,3 os=linux12 sas=1"},
      {"active_os_left_out", session(bad_os, "file"), "activa ruta=Unknown marca_de_agua=false intent=file"},
      {"closed_bare", session(ss::Closed{core::CloseCause::rejected()}), "cerrada motivo=Rejected"},
      {"closed_escaped", session(ss::Closed{core::CloseCause::peer_closed("di \"adiós\"\\")}),
       R"(cerrada motivo=PeerClosed("di \"adiós\"\\"))"},
  };
  for (const auto& row : rows) EXPECT_EQ(describe(row.info), row.text) << row.name;
}

TEST(Status, DeviceReadiness) {
  core::CoreStatus online;
  online.state = core::device_state::Online{};
  online.identity = core::StatusIdentity{"dv_a", 123456789, 0};
  core::CoreStatus offline = online;
  offline.state = core::device_state::Connecting{};
  core::CoreStatus replaced = online;
  replaced.state = core::device_state::Stopped{core::StopCause::Replaced, std::nullopt};
  HostState ok;
  HostState agent;
  agent.yield_to_agent = true;
  agent.capture = CaptureProblem::failed("x");
  HostState problem;
  problem.capture = CaptureProblem{"no_permission", "sin imagen"};
  problem.control = ControlAccess::Denied;
  HostState off;
  off.allow = false;
  HostState checking;
  checking.checking = true;
  struct Row {
    const char* name;
    core::CoreStatus status;
    HostState host;
    std::optional<std::string> reason;
    std::optional<std::string> detail;
  };
  const std::vector<Row> rows{
      {"ready", online, ok, std::nullopt, std::nullopt},
      {"offline", offline, ok, "offline", std::nullopt},
      {"replaced", replaced, ok, "replaced", std::nullopt},
      {"agent_before_capture", online, agent, "agent", std::nullopt},
      {"capture_while_offline", offline, problem, "no_permission", "sin imagen"},
      {"disabled", online, off, "disabled", std::nullopt},
      {"checking", offline, checking, "checking", std::nullopt},
  };
  for (const auto& row : rows) {
    auto d = device_status(row.status, row.host);
    ASSERT_TRUE(d) << row.name;
    EXPECT_EQ(d->reason, row.reason) << row.name;
    EXPECT_EQ(d->detail, row.detail) << row.name;
    EXPECT_EQ(d->ready, !row.reason) << row.name;
    EXPECT_EQ(d->display_id.value, 123456789u);
  }
  EXPECT_EQ(device_status(online, problem)->no_control, "no_accessibility");
  EXPECT_FALSE(device_status(core::CoreStatus{}, ok)) << "no identity yet";
}

TEST(Status, InboundFields) {
  auto asking = inbound_of(session(ss::Asking{"code"}, "view"), "control", 60s);
  EXPECT_EQ(asking.phase, InboundPhase::Asking);
  EXPECT_EQ(asking.authz, "code");
  EXPECT_EQ(asking.timeout_s, 60u);
  EXPECT_EQ(asking.intent, "view");
  EXPECT_EQ(asking.requested, "control");
  auto pw = inbound_of(session(ss::AwaitingPassword{}), "control", 60s);
  EXPECT_EQ(pw.phase, InboundPhase::Establishing);
  EXPECT_EQ(pw.authz, "manual");
  EXPECT_FALSE(pw.timeout_s);
  auto closed = inbound_of(session(ss::Closed{core::CloseCause::lease_expired()}), "control", 60s);
  EXPECT_EQ(closed.phase, InboundPhase::Closed);
  EXPECT_EQ(closed.cause, "lease");
}

TEST(Status, StatsWindow) {
  stats::Counters counters;
  core::LinkFigures link;
  link.path = core::PathKind::Unknown;
  stats::Meter meter;
  const rt::Instant t0{};
  EXPECT_FALSE(meter.sample("v", t0, link, counters)) << "the first sample opens the window";
  struct Row {
    const char* name;
    std::uint64_t frames;
    std::chrono::milliseconds window;
    std::uint32_t fps;
  };
  const std::vector<Row> rows{{"30_in_1000", 30, 1000ms, 30}, {"29_in_1016", 29, 1016ms, 29}, {"1_in_3000", 1, 3000ms, 0}};
  rt::Instant now = t0;
  for (const auto& row : rows) {
    counters.frames += row.frames;
    now += row.window;
    auto e = meter.sample("v", now, link, counters);
    ASSERT_TRUE(e) << row.name;
    EXPECT_EQ(e->fps, row.fps) << row.name;
    EXPECT_EQ(e->window_frames, row.frames) << row.name;
    EXPECT_EQ(e->frames, counters.frames.load()) << row.name;
    EXPECT_FALSE(e->path) << row.name;
    EXPECT_FALSE(e->width) << row.name;
  }
  counters.size = (std::uint64_t{1920} << 32) | 1080;
  link.path = core::PathKind::Direct;
  auto e = meter.sample("v", now + 1s, link, counters);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, "direct");
  EXPECT_EQ(e->width, 1920u);
  EXPECT_EQ(e->height, 1080u);
  EXPECT_FALSE(meter.sample("v", now + 1s, link, counters)) << "an empty window gives nothing";
}

}  // namespace
}  // namespace varko::sidecar
