// Requests that act on sessions a live `varkod run` hosts: end_session
// removes the session it names without answering, and a new access password
// cuts the viewer that came in with the old one.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "varko/agent/settings.hpp"
#include "varko/agent/status.hpp"

#include "../../varko-session/tests/e2e_harness.hpp"

namespace varko::agent {
namespace {

namespace fsys = std::filesystem;

class SessionRequests : public e2e::SidecarE2e {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream in(dir_ / "log");
      std::cerr << "agent output:\n" << in.rdbuf() << "\n";
    }
    agent_.reset();
    SidecarE2e::TearDown();
  }

  void launch_agent(const std::string& password) {
    dir_ = root_ / "agente";
    data_ = dir_ / "datos";
    fsys::create_directories(data_);
    agent_ = std::make_unique<e2e::Child>(
        std::vector<std::string>{VARKOD_BIN, "run", "--data", data_.string(), "--api", info_["api"], "--signal",
                                 info_["signal"], "--root", info_["root"], "--sig", info_["sig"], "--tls-pins",
                                 info_["pins"]},
        std::vector<std::pair<std::string, std::string>>{{"SSL_CERT_FILE", info_["ca_file"]},
                                                         {"VK_ICE_ADDRESSES", "127.0.0.1"},
                                                         {"VK_X11_CAPTURE_HELPER", VARKO_CAPTURE_HELPER},
                                                         {"VK_UNATTENDED", password},
                                                         {"VK_ENROLL_TOKEN", "enrol-o1-desatendido"},
                                                         {"HOME", dir_.string()}},
        dir_ / "log");
  }

  std::optional<StatusFile> status_when(const std::function<bool(const StatusFile&)>& ready) {
    e2e::FolderWatch watch(data_);
    const auto give_up = e2e::Clock::now() + e2e::kWait;
    for (;;) {
      auto s = read_status(data_);
      if (s && ready(*s)) return s;
      if (e2e::Clock::now() >= give_up) return std::nullopt;
      (void)watch.next(give_up);
    }
  }

  void write_request(const std::string& text) {
    const auto tmp = data_ / "request.tmp";
    std::ofstream(tmp) << text;
    fsys::permissions(tmp, fsys::perms::owner_read | fsys::perms::owner_write);
    fsys::rename(tmp, data_ / "request.json");
  }

  // Opens viewer session `id` with the password; the host's session id.
  std::string open(const std::string& id, const std::string& display, const std::string& password) {
    e2e::App& viewer = *viewer_.app;
    viewer.send(R"({"cmd":"connect","session":")" + id + R"(","target":")" + display + R"(","intent":"control"})");
    EXPECT_EQ(next_state(viewer, id, "contraseña"), "contraseña");
    viewer.send(R"({"cmd":"password","session":")" + id + R"(","password":")" + password + R"("})");
    EXPECT_TRUE(next_state(viewer, id, "activa").starts_with("activa"));
    auto listed = status_when([](const StatusFile& st) { return st.sessions.size() == 1; });
    return listed ? listed->sessions[0].sid : std::string();
  }

  fsys::path dir_, data_;
  std::unique_ptr<e2e::Child> agent_;
};

TEST_F(SessionRequests, EndSessionAndANewPasswordCutSessions) {
  start(viewer_, "visor", true);
  sign_in(viewer_, "ana@example.test", "clave-ana");
  const std::string old_password = "antigua-clave-1";
  launch_agent(old_password);
  auto online = status_when([](const StatusFile& st) { return st.device == "online" && st.helper; });
  ASSERT_TRUE(online);
  ASSERT_TRUE(online->display_id);
  const std::string display = *online->display_id;

  write_request(R"({"id":5,"op":"ask_permissions"})");
  ASSERT_TRUE(status_when([](const StatusFile& st) { return st.request_id == 5; }));

  // end_session: the session goes, the answer keys stay.
  const std::string first = open("v1", display, old_password);
  ASSERT_FALSE(first.empty());
  write_request(R"({"op":"end_session","session":")" + first + R"("})");
  EXPECT_TRUE(next_state(*viewer_.app, "v1", "cerrada").starts_with("cerrada"));
  auto ended = status_when([](const StatusFile& st) { return st.sessions.empty(); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->request_id, 5u);
  EXPECT_EQ(ended->request_error, std::nullopt);

  // A new password: the viewer let in by the old one is cut.
  const std::string second = open("v2", display, old_password);
  ASSERT_FALSE(second.empty());
  write_request(R"({"id":7,"op":"set_password","password":"nueva-clave-2"})");
  EXPECT_TRUE(next_state(*viewer_.app, "v2", "cerrada").starts_with("cerrada"));
  auto changed = status_when([](const StatusFile& st) { return st.request_id == 7 && st.sessions.empty(); });
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->request_error, std::nullopt);
  EXPECT_TRUE(changed->has_password);

  // The new password lets a viewer in again.
  EXPECT_FALSE(open("v3", display, "nueva-clave-2").empty());
  agent_->signal(SIGINT);
  EXPECT_EQ(agent_->wait_exit(), 0);
}

}  // namespace
}  // namespace varko::agent
