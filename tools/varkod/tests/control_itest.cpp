// The request file against a live `varkod run` and the service stand-in:
// what is taken and answered, what is dropped or refused, the access
// password, pairing by code with the service's own answers and with canned
// ones, and the password never written anywhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "varko/agent/status.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/testing/eventually.hpp"
#include "varko/service/service.hpp"
#include "varko/service/signal_service.hpp"

namespace varko::agent {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
  return n;
}

class LiveAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fsys::path(::testing::TempDir()) / "varko-control-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    data_ = root_ / "datos";
    fsys::create_directory(root_ / "servicio");
    svc_ = service::Service::start(rt_.executor(), service::Service::Options{root_ / "servicio", std::nullopt,
                                                                              service::system_wall_clock()});
    sig_ = service::SignalService::attach(*svc_);
  }
  void TearDown() override {
    stop_agent();
    rt_.block_on(svc_->stop());
    fsys::remove_all(root_);
  }

  void start_agent() {
    std::vector<std::string> words{VARKOD_BIN, "run", "--data", data_.string(), "--synthetic",
                                   "--api", svc_->api_url(), "--signal", sig_->url(),
                                   "--root", svc_->root_key().anchor_text(), "--sig", svc_->sig_key().anchor_text(),
                                   "--tls-pins", svc_->pin()};
    std::vector<std::string> env{"HOME=" + root_.string(), "PATH=/usr/bin:/bin",
                                 "SSL_CERT_FILE=" + svc_->ca_file().string(), "VK_ICE_ADDRESSES=127.0.0.1"};
    if (const char* a = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);
    if (const char* t = std::getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + t);
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  void stop_agent() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_all(err_);
    pid_ = -1;
  }

  // The first status.json that satisfies `pred`, within 20 s.
  template <class Pred>
  StatusFile wait_status(Pred pred) {
    std::optional<StatusFile> s;
    if (rt::testing::eventually([&] {
          s = read_status(data_);
          return s && pred(*s);
        }, 20s)) {
      return *s;
    }
    ADD_FAILURE() << "no such status; last: " << (s ? encode_status(*s) : std::string("none"));
    return s.value_or(StatusFile{});
  }
  StatusFile online() {
    return wait_status([](const StatusFile& s) { return s.device == "online"; });
  }
  StatusFile answered(std::uint64_t id) {
    return wait_status([id](const StatusFile& s) { return s.request_id == id; });
  }

  // As the installer writes it: a private temporary file renamed into place.
  void write_request(const std::string& text) {
    const auto tmp = data_ / "request.tmp";
    {
      std::ofstream f(tmp);
      f << text;
    }
    ::chmod(tmp.c_str(), 0600);
    fsys::rename(tmp, request());
  }
  fsys::path request() { return data_ / "request.json"; }
  // Waits until the agent has taken whatever lies in request.json.
  void wait_taken() {
    (void)rt::testing::eventually([&] { return !fsys::exists(fsys::symlink_status(request())); }, 20s);
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(request())));
  }
  std::string log() { return read_all(out_); }

  rt::Runtime rt_{2, 1};
  fsys::path root_, data_;
  fsys::path out_ = fsys::path(::testing::TempDir()) / ("varko-control-salida-" + std::to_string(::getpid()));
  fsys::path err_ = fsys::path(::testing::TempDir()) / ("varko-control-errores-" + std::to_string(::getpid()));
  pid_t pid_ = -1;
  std::unique_ptr<service::Service> svc_;
  std::shared_ptr<service::SignalService> sig_;

 public:
  ~LiveAgent() override {
    fsys::remove(out_);
    fsys::remove(err_);
  }
};

constexpr const char* kAsked = "permisos del escritorio pedidos";

// A request from before the agent started is dropped unanswered; one written
// while the engine starts is carried out.
TEST_F(LiveAgent, RequestsAtStartUp) {
  fsys::create_directories(data_);
  ::chmod(data_.c_str(), 0700);
  write_request(R"({"id":3,"op":"ask_permissions"})");
  const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, request().c_str(), old, 0), 0);
  start_agent();
  online();
  wait_taken();
  write_request(R"({"id":5,"op":"ask_permissions"})");
  EXPECT_EQ(answered(5).request_error, std::nullopt);
  EXPECT_EQ(occurrences(log(), kAsked), 1u) << "the old request was never carried out";
  stop_agent();

  // At once after the start, long before the engine is up.
  start_agent();
  write_request(R"({"id":6,"op":"ask_permissions"})");
  answered(6);
  EXPECT_EQ(occurrences(log(), kAsked), 2u);
}

TEST_F(LiveAgent, WhatIsTakenAndAnswered) {
  start_agent();
  online();
  // Invalid contents and entries that are no request: taken, never answered.
  const auto elsewhere = root_ / "ajeno.json";
  std::ofstream(elsewhere) << R"({"id":12,"op":"ask_permissions"})";
  for (const std::string bad : {"", "{}", R"({"id":11})", "basura"}) {
    write_request(bad);
    wait_taken();
  }
  fsys::create_symlink(elsewhere, request());
  wait_taken();
  ASSERT_EQ(::mkfifo(request().c_str(), 0600), 0);
  wait_taken();
  write_request(R"({"id":13,"op":"ask_permissions","relleno":")" + std::string(1 << 20, 'a') + "\"}");
  wait_taken();
  EXPECT_EQ(read_all(elsewhere), R"({"id":12,"op":"ask_permissions"})");

  write_request(R"({"id":7,"op":"PAIR_START"})");
  auto s = answered(7);
  EXPECT_EQ(s.request_error, "unknown_request");
  EXPECT_EQ(occurrences(log(), "petición desconocida: PAIR_START"), 1u);
  EXPECT_EQ(occurrences(log(), kAsked), 0u) << "none of the refused files was carried out";

  // Two requests moved into place before the agent's next look: the second.
  ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
  write_request(R"({"id":21,"op":"ask_permissions"})");
  write_request(R"({"id":22,"op":"ask_permissions"})");
  ASSERT_EQ(::kill(pid_, SIGCONT), 0);
  s = answered(22);
  EXPECT_EQ(s.request_error, std::nullopt) << "a success clears the earlier code";
  EXPECT_EQ(occurrences(log(), kAsked), 1u);

  // The access password.
  const std::string eight = "ñandú€€€";  // 8 characters, 16 bytes
  const std::string longest(300, 'x');
  struct Row {
    std::uint64_t id;
    std::string password;  // JSON member, or "" for none
    std::optional<std::string> answer;
  };
  const std::vector<Row> rows = {{41, "", "password_missing"},
                                 {42, R"(,"password":null)", "password_missing"},
                                 {43, R"(,"password":"siete77")", "password_too_short"},
                                 {44, R"(,"password":")" + longest + "\"", "password_invalid"},
                                 {45, R"(,"password":")" + eight + "\"", std::nullopt}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    write_request(R"({"id":)" + std::to_string(r.id) + R"(,"op":"set_password")" + r.password + "}");
    s = answered(r.id);
    EXPECT_EQ(s.request_error, r.answer);
    EXPECT_EQ(s.has_password, !r.answer.has_value());
  }
  EXPECT_EQ(occurrences(log(), "no se cambió la contraseña de acceso (password_too_short)"), 1u);
  EXPECT_EQ(occurrences(log(), "contraseña de acceso cambiada desde el instalador"), 1u);

  // end_session of a session that is not there: logged, not answered.
  write_request(R"({"id":50,"op":"end_session","session":"s-que-no-existe"})");
  wait_taken();
  write_request(R"({"op":"ask_permissions"})");
  s = answered(0);
  EXPECT_EQ(occurrences(log(), "no se cortó la sesión pedida: sesión desconocida"), 1u);
  stop_agent();

  // The password is nowhere: not in the log, not in any file left behind.
  std::string everything = read_all(out_) + read_all(err_);
  for (const auto& e : fsys::recursive_directory_iterator(root_)) {
    if (e.is_regular_file()) everything += read_all(e.path());
  }
  EXPECT_EQ(everything.find(eight), std::string::npos);
  EXPECT_EQ(everything.find("siete77"), std::string::npos);
  EXPECT_EQ(everything.find(longest), std::string::npos);
}

TEST_F(LiveAgent, PairingByCode) {
  start_agent();
  online();
  write_request(R"({"id":31,"op":"pair_start"})");
  auto s = answered(31);
  ASSERT_TRUE(s.pairing.has_value());
  EXPECT_EQ(s.pairing->state, "waiting");
  ASSERT_TRUE(s.pairing->code.has_value());
  ASSERT_TRUE(svc_->claim_pairing(*s.pairing->code, "o1", "Org Uno", "ana@example.test"));
  const auto claimed_at = std::chrono::steady_clock::now();
  s = wait_status([](const StatusFile& f) { return f.pairing && f.pairing->state == "claimed"; });
  EXPECT_LT(std::chrono::steady_clock::now() - claimed_at, 5s);
  EXPECT_EQ(s.pairing->org, "o1");
  EXPECT_EQ(s.pairing->org_name, "Org Uno");
  EXPECT_EQ(s.pairing->by, "ana@example.test");

  // Another organisation than the claimant: refused; the password given is
  // stored and published all the same.
  write_request(R"({"id":33,"op":"pair_accept","org":"o2","password":"clave-de-acceso"})");
  s = answered(33);
  EXPECT_EQ(s.request_error, "pairing_changed");
  EXPECT_EQ(s.pairing->state, "error");
  EXPECT_EQ(s.pairing->error, "pairing_changed");
  EXPECT_EQ(s.pairing->org, "o1") << "what the claim said stays";
  EXPECT_TRUE(s.has_password);

  // The right one, with the password already stored.
  write_request(R"({"id":35,"op":"pair_accept","org":"o1"})");
  s = answered(35);
  EXPECT_EQ(s.request_error, std::nullopt);
  EXPECT_EQ(s.enrollment, "org=o1 desatendido=true");
  EXPECT_EQ(s.unattended, true);
  ASSERT_TRUE(s.pairing.has_value());
  EXPECT_EQ(s.pairing->state, "done");
  EXPECT_EQ(s.pairing->org_name, "Org Uno");
  EXPECT_EQ(occurrences(log(), "emparejamiento: equipo unido a org=o1"), 1u);
  stop_agent();
  EXPECT_NE(read_all(data_ / "enrollment.json").find("\"pairing\""), std::string::npos);

  // After a restart the enrolment is there.
  start_agent();
  s = online();
  EXPECT_EQ(s.enrollment, "org=o1 desatendido=true");
  EXPECT_EQ(s.pairing, std::nullopt);

  // Canned answers of the service for the accept path.
  const std::string claim = R"({"state":"claimed","grant_org":"o1","grant_nonce":"g"})";
  const std::string nonce = R"({"error":"grant_nonce_invalid"})";
  auto canned = [](unsigned status, std::string body) { return service::Canned{status, std::move(body), {}, true, false}; };
  struct Row {
    std::uint64_t id;
    std::vector<service::Canned> answers;
    std::optional<std::string> answer;
  };
  std::vector<Row> rows = {
      {61,
       {canned(200, claim), canned(409, nonce), canned(200, claim), canned(409, nonce), canned(200, claim),
        canned(409, nonce)},
       "network"},
      {62,
       {canned(200, claim), canned(409, nonce), canned(200, claim), canned(409, nonce), canned(200, claim),
        canned(200, R"({"org":"o1","org_name":"Uno"})")},
       std::nullopt},
      {63, {canned(200, claim), canned(403, R"({"error":"role_forbidden"})")}, "role_forbidden"},
      {64, {canned(200, claim), canned(200, R"({"org_name":"Uno"})")}, "network"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.id);
    for (auto& a : r.answers) svc_->push_canned(std::move(a));
    write_request(R"({"id":)" + std::to_string(r.id) + R"(,"op":"pair_accept","org":"o1"})");
    s = answered(r.id);
    EXPECT_EQ(s.request_error, r.answer);
    ASSERT_TRUE(s.pairing.has_value());
    EXPECT_EQ(s.pairing->state, r.answer ? "error" : "done");
    EXPECT_TRUE(svc_->with_faults([](service::Faults& f) { return f.canned.empty(); }));
  }

  // The enrolment file cannot be written (a folder stands in its place): the
  // pairing is done all the same, the status says why, and the file is
  // written once it can be.
  fsys::remove(data_ / "enrollment.json");
  fsys::create_directory(data_ / "enrollment.json");
  svc_->push_canned(canned(200, claim));
  svc_->push_canned(canned(200, R"({"org":"o1"})"));
  write_request(R"({"id":65,"op":"pair_accept","org":"o1"})");
  s = answered(65);
  EXPECT_EQ(s.request_error, std::nullopt);
  EXPECT_EQ(s.pairing->state, "done");
  ASSERT_TRUE(s.error.has_value());
  EXPECT_EQ(s.error->rfind("no se pudo guardar el emparejamiento", 0), 0u) << *s.error;
  fsys::remove(data_ / "enrollment.json");
  s = wait_status([](const StatusFile& f) { return !f.error.has_value(); });
  EXPECT_NE(read_all(data_ / "enrollment.json").find("\"pairing\""), std::string::npos);

  write_request(R"({"id":71,"op":"pair_reject"})");
  s = answered(71);
  EXPECT_EQ(s.pairing, std::nullopt);
  EXPECT_EQ(s.request_error, std::nullopt);
}

}  // namespace
}  // namespace varko::agent
