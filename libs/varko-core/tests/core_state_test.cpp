// The Core's state files and folder, its status record's closing and pruning
// rules, and the signalling router's holding of early frames.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "varko/core/core_status.hpp"
#include "varko/core/router.hpp"
#include "varko/core/state_files.hpp"
#include "varko/base/json_write.hpp"
#include "varko/peer/memory_sinks.hpp"

namespace varko::core {
namespace {

using namespace std::chrono_literals;

std::filesystem::path fresh_dir() {
  auto d = std::filesystem::temp_directory_path() /
           ("varko-core-state-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(d);
  return d;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

void write_text(const std::filesystem::path& p, std::string_view text) { std::ofstream(p) << text; }

TEST(CoreStateFolder, PrivateWhateverTheUmaskAndUnsafeFoldersRefused) {
  const auto base = fresh_dir();
  const mode_t old = ::umask(0);
  auto made = prepare_state_dir(base / "a" / "b");
  ASSERT_TRUE(made.ok()) << text(made.error());
  EXPECT_EQ(mode_of(base / "a" / "b"), 0700u);
  ASSERT_TRUE(save_identity(base / "a" / "b", CachedIdentity{"dv_x", 123456789}).ok());
  EXPECT_EQ(mode_of(base / "a" / "b" / kIdentityFile), 0600u);
  ::umask(old);

  // A folder others may write to is refused, and nothing is written there.
  ASSERT_EQ(::chmod((base / "a" / "b").c_str(), 0777), 0);
  auto refused = prepare_state_dir(base / "a" / "b");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(text(refused.error()).find("admite escritura de otros usuarios"), std::string::npos);
  // A path under a file fails with the system's error.
  write_text(base / "fichero", "x");
  auto under_file = prepare_state_dir(base / "fichero" / "estado");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(text(under_file.error()).rfind("E/S: ", 0), 0u);
  std::filesystem::remove_all(base);
}

TEST(StateFiles, EnrollmentRecordAndMarker) {
  const auto dir = fresh_dir();
  ASSERT_TRUE(prepare_state_dir(dir).ok());
  ASSERT_TRUE(enroll::save(dir, "tok-1", "dv_a", "o1", true).ok());
  EXPECT_EQ(mode_of(dir / kEnrollmentFile), 0600u);
  auto rec = enroll::load(dir, "dv_a");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->org, "o1");
  EXPECT_TRUE(rec->unattended);
  EXPECT_EQ(rec->marker.size(), 64u);
  EXPECT_TRUE(rec->covers("dv_a", "tok-1"));
  EXPECT_FALSE(rec->covers("dv_a", "tok-2")) << "another token";
  EXPECT_FALSE(rec->covers("dv_b", "tok-1")) << "another device";
  EXPECT_FALSE(enroll::load(dir, "dv_b")) << "a record of another device loads as nothing";
  EXPECT_EQ(rec->info(), (EnrollmentInfo{"o1", true, false}));

  // Extra keys are ignored; the array form is accepted; malformed is absent.
  write_text(dir / kEnrollmentFile,
             R"({"dev_id":"dv_a","org":"o2","unattended":false,"marker":")" + rec->marker + R"(","extra":1})");
  ASSERT_TRUE(enroll::load(dir, "dv_a"));
  EXPECT_EQ(enroll::load(dir, "dv_a")->org, "o2");
  write_text(dir / kEnrollmentFile, R"(["dv_a","o3",false,")" + rec->marker + R"("])");
  ASSERT_TRUE(enroll::load(dir, "dv_a"));
  write_text(dir / kEnrollmentFile, R"({"dev_id":"dv_a","org":"o2"} x)");
  EXPECT_FALSE(enroll::load(dir, "dv_a"));
  enroll::forget(dir);
  enroll::forget(dir);  // a missing file is no error
  EXPECT_FALSE(std::filesystem::exists(dir / kEnrollmentFile));
  std::filesystem::remove_all(dir);
}

TEST(StateFiles, RememberedLoginAndIdentity) {
  const auto dir = fresh_dir();
  ASSERT_TRUE(prepare_state_dir(dir).ok());
  api::identity::Session s;
  s.access_token = SecretBytes(std::string_view("acceso"));
  s.refresh_token = SecretBytes(std::string_view("refresco-1"));

  remember(false, dir, "dv_a", s);
  EXPECT_FALSE(std::filesystem::exists(dir / kSessionFile)) << "without persistence nothing is written";
  remember(true, dir, "dv_a", s);
  EXPECT_EQ(mode_of(dir / kSessionFile), 0600u);
  auto token = user_session::load(dir, "dv_a");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->view(), "refresco-1");
  EXPECT_FALSE(user_session::load(dir, "dv_b")) << "another device's login";

  s.refresh_token.reset();
  remember(true, dir, "dv_a", s);
  EXPECT_EQ(user_session::load(dir, "dv_a")->view(), "refresco-1") << "no new token: the old one stays";

  write_text(dir / kSessionFile, R"({"dev_id":"dv_a","refresh_token":""})");
  EXPECT_FALSE(user_session::load(dir, "dv_a")) << "an empty token";
  user_session::clear(dir);
  EXPECT_FALSE(std::filesystem::exists(dir / kSessionFile));

  EXPECT_FALSE(load_identity(dir));
  ASSERT_TRUE(save_identity(dir, CachedIdentity{"dv_a", 100000001}).ok());
  EXPECT_EQ(load_identity(dir), (CachedIdentity{"dv_a", 100000001}));

  EXPECT_EQ(json::to_text(fingerprint(std::nullopt, "dv_a")), R"({"mid":"dv_a","vm":false})");
  EXPECT_EQ(json::to_text(fingerprint(json::Value::string("fp"), "dv_a")), R"("fp")");
  std::filesystem::remove_all(dir);
}

CoreStatus with_sessions(std::initializer_list<std::string> ids) {
  CoreStatus s;
  for (const auto& id : ids) s.sessions[id] = SessionInfo{session_state::Establishing{}, id, "dv_p", "control", true};
  return s;
}

TEST(CoreStatusRecord, ClosingKeepsTheJustClosedAndPrunesSmallestFirst) {
  CoreStatus s;
  for (int i = 10; i < 26; ++i) {
    const std::string id = "s" + std::to_string(i);
    s.sessions[id] = SessionInfo{session_state::Establishing{}, id, "dv_p", "control", true};
    close_session(s, id, CloseCause::local("user"));
  }
  ASSERT_EQ(s.sessions.size(), 16u);
  // "s00" sorts before every other id: the plain order would prune it at once.
  s.sessions["s00"] = SessionInfo{session_state::Establishing{}, "s00", "dv_p", "view", false};
  s.sessions["s99"] = SessionInfo{session_state::Establishing{}, "s99", "dv_p", "view", false};
  close_session(s, "s00", CloseCause::peer_closed("bye"));
  ASSERT_TRUE(s.sessions.contains("s00")) << "the session that just closed stays for its owner";
  EXPECT_EQ(std::get<session_state::Closed>(s.sessions["s00"].state).cause, CloseCause::peer_closed("bye"));
  EXPECT_FALSE(s.sessions.contains("s10")) << "the smallest other closed id goes";
  EXPECT_TRUE(s.sessions.contains("s11"));
  EXPECT_TRUE(s.sessions.contains("s99")) << "open sessions are never pruned";
  EXPECT_EQ(open_sessions(s), 1u);

  close_session(s, "desconocida", CloseCause::local(""));
  EXPECT_FALSE(s.sessions.contains("desconocida")) << "no entry is made for an unknown id";
}

TEST(CoreStatusRecord, SessionReports) {
  auto s = with_sessions({"a"});
  SessionStatus active;
  active.phase = SessionStatus::Phase::Active;
  active.intent = "view";
  active.path = PathKind::Direct;
  active.monitors = {peer::single_monitor()};
  apply_session_status(s, "a", active);
  auto& a = std::get<session_state::Active>(s.sessions["a"].state);
  EXPECT_EQ(a.path, PathKind::Direct);
  EXPECT_EQ(a.monitors.size(), 1u);
  EXPECT_EQ(s.sessions["a"].intent, "view");
  apply_session_status(s, "b", active);
  EXPECT_FALSE(s.sessions.contains("b"));

  signal::ServerError e{signal::ErrorCode::parse("TARGET_OFFLINE"), 30};
  EXPECT_EQ(notice_of(e), (LimitNotice{"TargetOffline", 30}));
  EXPECT_EQ(notice_of(signal::ServerError{signal::ErrorCode::parse("RARO"), 0}).reason, "Other(\"RARO\")");
}

TEST(SignalRouter, EarlyFramesHeldAndHandedOverInOrder) {
  auto clock = std::make_shared<rt::FakeClock>();
  Router router(clock);
  for (std::uint8_t i = 0; i < 3; ++i) router.relay(transport::SignalKind::Candidate, "s1", Bytes{i});
  auto reg = router.register_session("s1");
  router.relay(transport::SignalKind::Answer, "s1", Bytes{9});
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(reg.relay.try_receive()->bytes, Bytes{i});
  EXPECT_EQ(reg.relay.try_receive()->kind, transport::SignalKind::Answer);

  EXPECT_TRUE(router.signal("s1", signal_msg::Warn{5}));
  EXPECT_FALSE(router.signal("otra", signal_msg::Warn{5}));
  router.relay(transport::SignalKind::Candidate, "s1", Bytes{7});
  router.unregister("s1");
  EXPECT_EQ(reg.relay.try_receive()->bytes, Bytes{7}) << "queued frames are still read after unregister";
  EXPECT_FALSE(reg.relay.try_receive());

  // A second registration ends the first one's receivers.
  auto first = router.register_session("s2");
  auto second = router.register_session("s2");
  router.relay(transport::SignalKind::Offer, "s2", Bytes{1});
  EXPECT_FALSE(first.relay.try_receive());
  EXPECT_TRUE(second.relay.try_receive());
}

TEST(SignalRouter, OrphanLimitsAndAge) {
  auto clock = std::make_shared<rt::FakeClock>();
  Router router(clock);
  for (int i = 0; i < 16; ++i) router.relay(transport::SignalKind::Candidate, "o" + std::to_string(i), Bytes{1});
  router.relay(transport::SignalKind::Candidate, "o16", Bytes{1});
  EXPECT_EQ(router.orphan_sessions(), 16u) << "a 17th session is dropped";
  for (int i = 0; i < 70; ++i) router.relay(transport::SignalKind::Candidate, "o0", Bytes{static_cast<std::uint8_t>(i)});
  auto reg = router.register_session("o0");
  std::size_t n = 0;
  while (reg.relay.try_receive()) ++n;
  EXPECT_EQ(n, 64u) << "64 frames per session at most";

  // Age: an entry 30 s old goes only when another unrouted frame arrives.
  clock->advance(45s);
  auto late = router.register_session("o1");
  EXPECT_TRUE(late.relay.try_receive()) << "no other unrouted traffic: the old frame is still handed over";
  router.relay(transport::SignalKind::Candidate, "nueva", Bytes{1});
  EXPECT_EQ(router.orphan_sessions(), 1u) << "entries 30 s old or older were removed";
}

}  // namespace
}  // namespace varko::core
