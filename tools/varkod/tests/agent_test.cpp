// The agent's records and files without processes: the command-line record,
// config.json and status.json (their exact layout against golden files and
// their readers), the public status, the host loop's mappings, and the waits
// on a replaced executable and a changed configuration on a fake clock.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "varko/agent/host_loop.hpp"
#include "varko/agent/roles.hpp"
#include "varko/agent/settings.hpp"
#include "varko/agent/status.hpp"
#include "varko/rt/task_group.hpp"

namespace varko::agent {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/varkod-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fsys::remove_all(path_); }
  const fsys::path& path() const { return path_; }

 private:
  fsys::path path_;
};

// A valid anchor: a key id and 32 bytes in unpadded base64url.
const std::string kRoot = "k1:" + std::string(43, 'A');

Settings sample_settings() {
  Settings s;
  s.api = "https://127.0.0.1:8443";
  s.signal = "wss://127.0.0.1:8443/v1/signal";
  s.root = "k1:AAAA";
  return s;
}

TEST(Config, WrittenExactlyAsTheGoldenFileWithMode0600AndReadBack) {
  TempDir dir;
  const Settings s = sample_settings();
  ASSERT_TRUE(write_config(dir.path(), s));
  const std::string golden = slurp(fsys::path(VARKO_FIXTURES) / "config.json");
  EXPECT_EQ(slurp(dir.path() / "config.json"), golden);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = decode_config(golden);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  // Present optional members are written in their places.
  Settings full = s;
  full.sig = " k2:BBBB ";
  full.tls_pins = "p";
  full.sas_policy_before = 7;
  EXPECT_EQ(encode_config(full),
            "{\n  \"api\": \"https://127.0.0.1:8443\",\n  \"signal\": \"wss://127.0.0.1:8443/v1/signal\",\n"
            "  \"root\": \"k1:AAAA\",\n  \"sig\": \" k2:BBBB \",\n  \"tls_pins\": \"p\",\n"
            "  \"sas_policy_changed\": false,\n  \"sas_policy_before\": 7\n}");
  EXPECT_EQ(decode_config(encode_config(full)).value(), full);
}

TEST(Config, ReaderCases) {
  struct Case {
    std::string text;
    std::string error;  // a part of the error; empty: accepted
  };
  const std::string base = R"("api":"a","signal":"s","root":"r")";
  const std::vector<Case> cases{
      {"{" + base + "}", ""},
      {"{" + base + R"(,"otra":{"x":[1,2]}})", ""},
      {"{" + base + R"(,"sig":null,"tls_pins":null,"sas_policy_before":null})", ""},
      {"{" + base + "}  \n", ""},
      {"{" + base + R"(,"api":"b"})", "\"api\""},
      {R"({"api":"a","signal":"s"})", "\"root\""},
      {"{" + base + R"(,"sas_policy_changed":1})", "\"sas_policy_changed\""},
      {"{" + base + R"(,"sas_policy_before":-1})", "\"sas_policy_before\""},
      {"{" + base + R"(,"sas_policy_before":4294967296})", "\"sas_policy_before\""},
      {R"({"api":1,"signal":"s","root":"r"})", "\"api\""},
      {"{" + base + "} x", "byte"},
      {"[]", "objeto"},
  };
  for (const auto& c : cases) {
    auto r = decode_config(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
    }
  }
}

TEST(Config, SettingsFromTheCommandLineAndTheRefusalOfPins) {
  auto args = [](std::vector<std::string> v) { return Args::parse(v).value(); };
  ::unsetenv("VK_TLS_PINS");
  auto s = Settings::of_args(args({"run", "--api", "a", "--signal", "s", "--root", kRoot, "--sig", "  "}), "/d");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->sig) << "a blank --sig is absent";
  EXPECT_FALSE(s->tls_pins);
  EXPECT_EQ(s->data, "/d");
  EXPECT_EQ(Settings::of_args(args({"run", "--signal", "s", "--root", kRoot}), "/d").error(), "falta --api");
  EXPECT_EQ(Settings::of_args(args({"run", "--api", "", "--root", kRoot}), "/d").error(), "falta --signal");
  auto bad = Settings::of_args(args({"run", "--api", "a", "--signal", "s", "--root", "nada"}), "/d");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("--root"), std::string::npos) << bad.error();

  ::setenv("VK_TLS_PINS", "abc", 1);
  auto blank = Settings::of_args(args({"run", "--api", "a", "--signal", "s", "--root", kRoot, "--tls-pins", " "}), "/d");
  EXPECT_FALSE(blank.value().tls_pins) << "a blank option hides the environment";
  auto env = Settings::of_args(args({"run", "--api", "a", "--signal", "s", "--root", kRoot}), "/d");
  EXPECT_EQ(env.value().tls_pins, "abc");
  ::unsetenv("VK_TLS_PINS");
  ProcessHooks release;
  EXPECT_EQ(config(*env, release).error(),
            "--tls-pins sólo existe en builds de pruebas; éste usa los pins embebidos");
  EXPECT_TRUE(config(*blank, release));
}

TEST(Args, SecretsComeOutOfTheEnvironment) {
  ::setenv("VK_UNATTENDED", "  \t ", 1);
  EXPECT_FALSE(Secrets::from_env("VK_UNATTENDED")) << "blank counts as absent";
  EXPECT_EQ(std::getenv("VK_UNATTENDED"), nullptr);
  ::setenv("VK_UNATTENDED", " con espacios ", 1);
  auto kept = Secrets::from_env("VK_UNATTENDED");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->view(), " con espacios ");
  EXPECT_EQ(std::getenv("VK_UNATTENDED"), nullptr) << "removed, so that no child inherits it";
  // --plist is --unit under another name: the later one wins.
  auto a = Args::parse({"agent-uninstall", "--unit", "a", "--plist", "b", "--no-sas", "--data", "x", "--data", "y"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get("--unit").value(), "b");
  EXPECT_EQ(a->get("--data").value(), "y");
  EXPECT_TRUE(a->on("--no-sas"));
  EXPECT_FALSE(a->on("--synthetic"));
  EXPECT_EQ(Args::parse({"run", "--data", "--api"}).value().get("--data").value(), "--api");
}

StatusFile sample_status() {
  StatusFile s;
  s.device = "online";
  s.display_id = "012345678";
  s.dev_id = "dv_0123456789abcdefghijklmnop";
  s.enrollment = "org=o1 desatendido=true";
  s.unattended = true;
  s.has_password = true;
  s.helper = true;
  s.pairing = PairingView{"claimed", "12345678", 1700000000, "o1", "Óptica Núñez", "ana@example.test", std::nullopt};
  s.permissions = Permissions{true, false};
  s.request_id = 7;
  s.sessions = {SessionView{"s1", "dv_peer", "control", 1700000001}};
  return s;
}

TEST(Status, WrittenExactlyAsTheGoldenFileAndReadBack) {
  TempDir dir;
  const StatusFile s = sample_status();
  write_status(dir.path() / "status.json", s);
  const std::string golden = slurp(fsys::path(VARKO_FIXTURES) / "status.json");
  EXPECT_EQ(slurp(dir.path() / "status.json"), golden);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_status(dir.path()), s);
  // Nothing known yet: nulls and an empty list.
  StatusFile empty;
  empty.device = "starting";
  EXPECT_EQ(encode_status(empty),
            "{\n  \"device\": \"starting\",\n  \"display_id\": null,\n  \"dev_id\": null,\n  \"enrollment\": null,\n"
            "  \"unattended\": null,\n  \"enroll_rejected\": null,\n  \"has_password\": false,\n"
            "  \"helper\": false,\n  \"pairing\": null,\n  \"permissions\": null,\n  \"request_id\": 0,\n"
            "  \"request_error\": null,\n  \"error\": null,\n  \"sessions\": []\n}");
  // No temporary file is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fsys::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(Status, ReaderCases) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string base = R"("device":"online","has_password":false,"helper":true)";
  const std::vector<Case> cases{
      {"{" + base + "}", ""},
      {"{" + base + R"(,"nuevo":[{"a":null}]})", ""},
      {"{" + base + R"(,"pairing":{"state":"waiting"}})", ""},
      {R"({"device":"online","has_password":false})", "\"helper\""},
      {"{" + base + R"(,"device":"x"})", "\"device\""},
      {"{" + base + R"(,"permissions":{"screen":true}})", "permissions.input"},
      {"{" + base + R"(,"pairing":{"code":"1"}})", "pairing.state"},
      {"{" + base + R"(,"sessions":[{"sid":"s","peer":"p","intent":"view"}]})", "sessions.since"},
      {"{" + base + R"(,"request_id":"1"})", "\"request_id\""},
      {"{" + base + R"(,"display_id":123456789})", "\"display_id\""},
  };
  for (const auto& c : cases) {
    auto r = decode_status(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
    }
  }
  auto minimal = decode_status("{" + base + "}").value();
  EXPECT_EQ(minimal.request_id, 0u);
  EXPECT_TRUE(minimal.sessions.empty());
  EXPECT_FALSE(minimal.permissions);
  EXPECT_EQ(decode_status("{" + base + R"(,"pairing":{"state":"waiting"}})").value().pairing->exp, 0u);
}

TEST(Status, PublicFileIsTheReducedForm) {
  StatusFile s = sample_status();
  s.sessions.push_back(SessionView{"s2", "p", "view", 5});
  s.sessions.push_back(SessionView{"s3", "p", "otra", 6});
  const PublicStatus p = PublicStatus::of(s, 99);
  EXPECT_TRUE(p.linked);
  ASSERT_EQ(p.sessions.size(), 3u);
  EXPECT_EQ(p.sessions[1].intent, "view");
  EXPECT_EQ(p.sessions[2].intent, "control") << "an unknown intent counts as control";
  s.enrollment.reset();
  s.sessions.clear();
  EXPECT_EQ(encode_public(PublicStatus::of(s, 99)),
            "{\n  \"device\": \"online\",\n  \"display_id\": \"012345678\",\n  \"linked\": false,\n"
            "  \"has_password\": true,\n  \"helper\": true,\n  \"sessions\": [],\n  \"version\": \"0.1.0\",\n"
            "  \"ts\": 99\n}");
  // The final record, with the default permissions other programs can read.
  TempDir dir;
  const auto path = dir.path() / "publico.tmp";
  const mode_t old = ::umask(022);
  write_public(path, sample_status(), std::string("stopped"));
  ::umask(old);
  auto text = slurp(path);
  EXPECT_NE(text.find("\"device\": \"stopped\""), std::string::npos);
  EXPECT_NE(text.find("\"helper\": false"), std::string::npos);
  EXPECT_NE(text.find("\"sessions\": []"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Status, APassWithTheSameContentLeavesTheFilesAlone) {
  TempDir dir;
  const auto status = dir.path() / "status.json";
  const auto pub = dir.path() / "publico.json";
  Publisher publisher(status, pub);
  StatusFile s = sample_status();
  auto first = publisher.pass(s, 100);
  EXPECT_TRUE(first.status && first.device_changed && first.public_file);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(status.c_str(), &before), 0);
  auto second = publisher.pass(s, 114);
  EXPECT_FALSE(second.status || second.device_changed || second.public_file);
  ASSERT_EQ(::stat(status.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // 15 whole seconds after its last write the public file is written again.
  auto refresh = publisher.pass(s, 115);
  EXPECT_FALSE(refresh.status);
  EXPECT_TRUE(refresh.public_file);
  // A change the public file does not carry rewrites status.json only.
  s.request_id = 8;
  auto request = publisher.pass(s, 116);
  EXPECT_TRUE(request.status);
  EXPECT_FALSE(request.device_changed);
  EXPECT_FALSE(request.public_file);
  s.device = "connecting";
  auto device = publisher.pass(s, 117);
  EXPECT_TRUE(device.status && device.device_changed && device.public_file);
  EXPECT_EQ(read_status(dir.path())->device, "connecting");
  // Without a public path none is written.
  TempDir other;
  Publisher alone(other.path() / "status.json", std::nullopt);
  (void)alone.pass(s, 1);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fsys::directory_iterator(other.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(HostLoop, DeviceWordsSessionsAndRejections) {
  namespace ds = core::device_state;
  EXPECT_EQ(device_text(ds::Starting{}), "starting");
  EXPECT_EQ(device_text(ds::Unregistered{}), "unregistered");
  EXPECT_EQ(device_text(ds::Connecting{}), "connecting");
  EXPECT_EQ(device_text(ds::Online{}), "online");
  EXPECT_EQ(device_text(ds::Degraded{12}), "Degraded { offline_s: 12 }");
  EXPECT_EQ(device_text(ds::ReregisterNeeded{core::ReregisterCause::IdentityConflict}),
            "ReregisterNeeded(IdentityConflict)");
  EXPECT_EQ(device_text(ds::Stopped{}), "Stopped(Shutdown)");
  EXPECT_EQ(device_text(ds::Stopped{core::StopCause::Replaced, std::nullopt}), "Stopped(Replaced)");

  auto e = core::CoreError::of_api(api::ApiError::rejected(api::EnrollRejection::TokenExhausted));
  EXPECT_EQ(start_error(e),
            "enrolamiento rechazado (enroll_token_exhausted): enrolamiento rechazado: el token de enrolamiento ya "
            "agotó sus usos");
  EXPECT_EQ(start_error(core::CoreError::of_io("x")), "E/S: x");

  core::CoreStatus st;
  auto add = [&](std::string sid, core::SessionState state, bool outgoing = false) {
    core::SessionInfo i;
    i.sid = sid;
    i.peer = "p-" + sid;
    i.intent = "control";
    i.state = std::move(state);
    i.outgoing = outgoing;
    st.sessions[sid] = i;
  };
  add("b", core::session_state::Active{});
  add("a", core::session_state::Active{});
  add("c", core::session_state::Establishing{});
  add("d", core::session_state::AwaitingPassword{});
  add("e", core::session_state::Active{}, true);
  std::map<std::string, std::uint64_t> since{{"b", 5}};
  auto list = active_sessions(st, since, 10);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].sid, "b");
  EXPECT_EQ(list[0].since, 5u) << "the first time seen stays";
  EXPECT_EQ(list[1].sid, "a");
  add("f", core::session_state::Active{});
  list = active_sessions(st, since, 10);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].sid, "a") << "the same second: in sid order";
  EXPECT_EQ(list[2].sid, "f");
  st.sessions.erase("b");
  add("b", core::session_state::Closed{});
  (void)active_sessions(st, since, 20);
  EXPECT_EQ(since.count("b"), 0u) << "a session that left the active state starts afresh";
}

TEST(Lifetime, TheLogRotatesOnlyPastFiveMebibytesAndTheFolderIsPrivate) {
  TempDir dir;
  const auto data = dir.path() / "a" / "b";
  ASSERT_TRUE(prepare_data_folder(data));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(data.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a missing parent made on the way";
  fsys::permissions(data, fsys::perms::all);
  ASSERT_TRUE(prepare_data_folder(data));
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "an existing folder is made private";

  const auto log = data / "varkod.log";
  std::ofstream(log).put('x');
  fsys::resize_file(log, 5 * 1024 * 1024);
  rotate_log(data);
  EXPECT_TRUE(fsys::exists(log)) << "exactly 5 MiB stays";
  EXPECT_FALSE(fsys::exists(data / "varkod.log.1"));
  std::ofstream(data / "varkod.log.1") << "anterior";
  fsys::resize_file(log, 5 * 1024 * 1024 + 1);
  rotate_log(data);
  EXPECT_FALSE(fsys::exists(log));
  EXPECT_EQ(fsys::file_size(data / "varkod.log.1"), 5u * 1024 * 1024 + 1) << "the older one replaced";

  auto lock = lock_data_folder(data);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(lock_data_folder(data).error(), data.string() + ": otro agente de varko ya usa esta carpeta de datos");
  ::close(*lock);
  auto again = lock_data_folder(data);
  ASSERT_TRUE(again) << "free once the first agent let go";
  ::close(*again);
}

// The waits of the agent's lifetime on a fake clock: each step moves the
// clock only once the wait sleeps on it.
class Waits : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() / "varkod";
    std::ofstream(exe_) << "uno";
    set_mtime(100);
  }
  void set_mtime(long sec) {
    timespec times[2]{{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, exe_.c_str(), times, 0), 0);
  }
  // Moves the clock while the wait sleeps on it, then waits for the check
  // to run: the wait sleeps again or has ended.
  void tick(const std::atomic<bool>& done) {
    while (clock_->sleepers() == 0 && !done) std::this_thread::yield();
    clock_->advance(20s);
    while (clock_->sleepers() == 0 && !done) std::this_thread::yield();
  }
  // Whether the replacement wait completed within `checks` checks, the file
  // changed by `change` before each.
  bool replaced_after(int checks, const std::function<void(int)>& change) {
    rt::Runtime runtime(1);
    std::atomic<bool> done{false};
    rt::TaskGroup group(runtime.executor());
    group.spawn([](fsys::path exe, std::optional<Stamp> first, rt::Clock& c, std::atomic<bool>& d) -> rt::Task<void> {
      co_await replaced(exe, first, c, 20s);
      d = true;
    }(exe_, stamp(exe_), *clock_, done));
    for (int i = 0; i < checks && !done; ++i) {
      change(i);
      tick(done);
    }
    group.cancel();
    return done;
  }

  TempDir dir_;
  fsys::path exe_;
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
};

TEST_F(Waits, ReplacedOnlyOnceTheNewFileHasSettled) {
  EXPECT_TRUE(replaced_after(3, [&](int i) {
    if (i == 0) set_mtime(200);
  })) << "two checks saw the same new file";
  SetUp();
  EXPECT_FALSE(replaced_after(6, [&](int i) { set_mtime(300 + i); })) << "rewritten before every check";
  SetUp();
  EXPECT_FALSE(replaced_after(6, [&](int i) {
    if (i == 0) fsys::remove(exe_);
  })) << "deleted";
  SetUp();
  EXPECT_FALSE(replaced_after(4, [](int) {})) << "unchanged";
}

TEST_F(Waits, BadConfigHoldKeepsTheDeviceAndWaitsForAChange) {
  const auto status = dir_.path() / "status.json";
  StatusFile before = sample_status();
  write_status(status, before);
  const auto config_path = dir_.path() / "config.json";
  rt::Runtime runtime(1);
  Stop stop;
  std::atomic<int> result{-1};
  rt::TaskGroup group(runtime.executor());
  auto hold = [&] {
    result = -1;
    group.spawn([](fsys::path c, fsys::path s, Stop& st, rt::Clock& clk, std::atomic<int>& r) -> rt::Task<void> {
      r = co_await hold_bad_config(c, stamp(c), "motivo", s, st, clk, 5s) ? 1 : 0;
    }(config_path, status, stop, *clock_, result));
  };
  hold();
  while (clock_->sleepers() == 0) std::this_thread::yield();
  auto held = read_status(dir_.path());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->device, "bad_config");
  EXPECT_EQ(held->error, "motivo");
  EXPECT_EQ(held->display_id, before.display_id);
  EXPECT_EQ(held->enrollment, before.enrollment);
  EXPECT_EQ(held->unattended, before.unattended);
  EXPECT_TRUE(held->has_password);
  EXPECT_FALSE(held->helper);
  EXPECT_TRUE(held->sessions.empty());
  EXPECT_FALSE(held->dev_id);
  EXPECT_FALSE(held->pairing);
  clock_->advance(5s);
  while (clock_->sleepers() == 0) std::this_thread::yield();
  EXPECT_EQ(result, -1) << "nothing changed";
  std::ofstream(config_path) << "{}";
  clock_->advance(5s);
  while (result == -1) std::this_thread::yield();
  EXPECT_EQ(result, 1) << "a config.json that appeared";
  hold();
  while (clock_->sleepers() == 0) std::this_thread::yield();
  stop.request();
  while (result == -1) std::this_thread::yield();
  EXPECT_EQ(result, 0) << "stopped";
}

}  // namespace
}  // namespace varko::agent
