// The agent as a systemd user service, through the recording systemctl
// stand-in: agent-install writes config.json, the unit and the autostart
// entry and loads the agent, which reaches the service stand-in and goes
// online; agent-status reports it; agent-uninstall stops it and removes the
// unit, twice in a row too. And the unit itself as systemd reads it.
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
#include "varko/agent/user_service.hpp"
#include "varko/base/unit_text.hpp"
#include "varko/rt/testing/eventually.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/service/service.hpp"
#include "varko/service/signal_service.hpp"

namespace varko::agent {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close == std::string::npos || text[close + 2] == 'Z';
}

class UserService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fsys::path(::testing::TempDir()) / "varko-unidad-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (const char* d : {"home", "config", "datos-xdg", "systemctl", "servicio"}) fsys::create_directory(root_ / d);
    data_ = root_ / "datos-xdg" / "varko";
    svc_ = service::Service::start(rt_.executor(), service::Service::Options{root_ / "servicio", std::nullopt,
                                                                              service::system_wall_clock()});
    sig_ = service::SignalService::attach(*svc_);
  }
  void TearDown() override {
    // Whatever the test left running is stopped. (The agents the stand-in
    // starts are no children of this process: an ended one counts as gone
    // whoever reaps it.)
    if (auto pid = started_pid()) {
      ::kill(*pid, SIGKILL);
      EXPECT_TRUE(rt::testing::eventually([&] { return gone(*pid); }));
    }
    rt_.block_on(svc_->stop());
    fsys::remove_all(root_);
  }

  std::optional<pid_t> started_pid() {
    std::ifstream in(root_ / "systemctl" / "pid");
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    return std::nullopt;
  }

  std::vector<std::string> service_args() {
    return {"--api", svc_->api_url(), "--signal", sig_->url(), "--root", svc_->root_key().anchor_text(),
            "--sig", svc_->sig_key().anchor_text(), "--tls-pins", svc_->pin()};
  }

  Outcome varkod(std::vector<std::string> words) {
    words.insert(words.begin(), VARKOD_BIN);
    std::vector<std::string> env{"HOME=" + (root_ / "home").string(),
                                 "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                 "XDG_DATA_HOME=" + (root_ / "datos-xdg").string(),
                                 "PATH=/usr/bin:/bin",
                                 "VK_SYSTEMCTL=" + std::string(VARKO_SYSTEMCTL_BIN),
                                 "VK_SYSTEMCTL_STATE=" + (root_ / "systemctl").string(),
                                 "SSL_CERT_FILE=" + svc_->ca_file().string()};
    if (const char* a = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);
    if (const char* t = std::getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + t);
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto out = root_ / "salida", err = root_ / "errores";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Outcome o;
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    o.out = slurp(out);
    o.err = slurp(err);
    return o;
  }

  std::string calls() { return slurp(root_ / "systemctl" / "calls"); }
  fsys::path unit_file() { return root_ / "config" / "systemd" / "user" / "varko-agent.service"; }
  fsys::path autostart() { return root_ / "config" / "autostart" / "varko-agent.desktop"; }

  rt::Runtime rt_{2, 1};
  fsys::path root_;
  fsys::path data_;
  std::unique_ptr<service::Service> svc_;
  std::shared_ptr<service::SignalService> sig_;
};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(UserService, OwnUnitFileWritesBothFilesAndLoadsNothing) {
  const auto own = root_ / "en otra parte" / "mi.service";
  auto r = varkod(with({"agent-install", "--unit", own.string()}, service_args()));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "configuración: " + (data_ / "config.json").string() + "\nagente:        " + own.string() +
                       "\n(con --unit no se carga en systemd)\n");
  EXPECT_EQ(slurp(own), *unit(VARKOD_BIN, data_));
  EXPECT_TRUE(fsys::exists(data_ / "config.json"));
  EXPECT_FALSE(fsys::exists(unit_file()));
  EXPECT_FALSE(fsys::exists(autostart())) << "the autostart entry belongs to the installed agent only";
  EXPECT_FALSE(fsys::exists(root_ / "systemctl" / "calls")) << "systemctl never ran";
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // --plist is the same option.
  const auto alias = root_ / "alias.service";
  r = varkod(with({"agent-install", "--plist", alias.string()}, service_args()));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fsys::exists(alias));
  EXPECT_FALSE(fsys::exists(root_ / "systemctl" / "calls"));
}

TEST_F(UserService, PathsSystemdCannotCarryAreRefusedBeforeAnyWrite) {
  const auto data = root_ / "da\ntos";
  auto r = varkod(with({"agent-install", "--unit", (root_ / "u.service").string(), "--data", data.string()},
                       service_args()));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: " + data.string() + ": systemd no admite este carácter en la ruta\n");
  EXPECT_FALSE(fsys::exists(data));
  EXPECT_FALSE(fsys::exists(root_ / "u.service"));
  EXPECT_FALSE(unit("/opt/va\"rko/varkod", "/datos").ok()) << "no quote in the program";
  EXPECT_FALSE(unit("/opt/varko/varkod", "/da\nto").ok());
  EXPECT_TRUE(unit("/opt/varko/varkod", "/da\"to").ok()) << "a quote in the data folder is escaped";
}

TEST_F(UserService, InstallStatusAndUninstallThroughSystemctl) {
  auto status = varkod({"agent-status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, "error: " + (data_ / "status.json").string() + ": no se pudo leer\n");

  auto r = varkod(with({"agent-install"}, service_args()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(calls(), "--user disable --now varko-agent.service\n--user daemon-reload\n"
                     "--user enable --now varko-agent.service\n");
  EXPECT_NE(r.out.find("agente:        " + unit_file().string() + "\nagente cargado\nestado:       online\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(slurp(autostart()), autostart_entry());
  auto first = started_pid();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(base::exec_start_program(slurp(unit_file())), std::string(VARKOD_BIN));

  // Again: the first agent stops before the second starts, and what is
  // reported is the second one's status.
  fsys::remove(root_ / "systemctl" / "calls");
  r = varkod(with({"agent-install"}, service_args()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(gone(*first));
  auto second = started_pid();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_NE(r.out.find("agente cargado\nestado:       online\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("(un secreto"), std::string::npos);

  status = varkod({"agent-status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out.rfind("estado:       online\nID:           ", 0), 0u) << status.out;

  fsys::remove(root_ / "systemctl" / "calls");
  auto u = varkod({"agent-uninstall"});
  EXPECT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(u.out, "agente quitado\nlos datos del equipo siguen en " + data_.string() + "\n");
  EXPECT_EQ(calls(), "--user disable --now varko-agent.service\n--user daemon-reload\n");
  EXPECT_TRUE(gone(*second));
  EXPECT_FALSE(fsys::exists(unit_file()));
  EXPECT_FALSE(fsys::exists(autostart()));
  EXPECT_TRUE(fsys::exists(data_ / "config.json")) << "the data stay";

  u = varkod({"agent-uninstall"});
  EXPECT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(u.out, "el agente no estaba instalado\nlos datos del equipo siguen en " + data_.string() + "\n");
}

TEST_F(UserService, FailedEnableEndsTheInstallWithItsText) {
  std::ofstream(root_ / "systemctl" / "fail-enable") << "1\nFailed to connect to bus: No such file or directory\n";
  auto r = varkod(with({"agent-install"}, service_args()));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: systemctl enable: Failed to connect to bus: No such file or directory. El agente necesita una "
            "sesión de escritorio iniciada en este equipo\n");
  EXPECT_TRUE(fsys::exists(unit_file())) << "a later login or install loads what was written";
  EXPECT_FALSE(started_pid().has_value());
}

// systemctl itself: its argument vector, its error texts and its limit.
TEST_F(UserService, SystemctlCallsAndTheirErrors) {
  ::setenv("VK_SYSTEMCTL_STATE", (root_ / "systemctl").c_str(), 1);
  ::setenv("VK_UNATTENDED", "secreto-de-prueba", 1);
  const std::string program = VARKO_SYSTEMCTL_BIN;
  EXPECT_TRUE(systemd::systemctl(program, "daemon-reload", {}).ok());
  std::ofstream(root_ / "systemctl" / "fail-daemon-reload") << "3\n  Failed \xff ahora \n\n";
  auto failed = systemd::systemctl(program, "daemon-reload", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "systemctl daemon-reload: Failed \xef\xbf\xbd ahora");
  auto missing = systemd::systemctl((root_ / "no-existe").string(), "enable", {"--now", kUnitName});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "systemctl: No such file or directory");
  std::ofstream(root_ / "systemctl" / "hang-restart") << "";
  auto hung = systemd::systemctl(program, "restart", {kUnitName}, 200ms);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error(), "systemctl restart: sin respuesta");
  EXPECT_EQ(calls(), "--user daemon-reload\n--user daemon-reload\n--user restart varko-agent.service\n")
      << "no secret reaches systemctl";
  ::unsetenv("VK_UNATTENDED");
  ::unsetenv("VK_SYSTEMCTL_STATE");
}

// systemd reads the units for awkward paths as meant.
TEST(UserServiceUnit, SystemdVerifiesUnitsForAwkwardPaths) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
  std::string tmpl = (fsys::path(::testing::TempDir()) / "varko-verif-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fsys::path root = tmpl;
  const fsys::path runtime = root / "run";
  fsys::create_directory(runtime);
  fsys::permissions(runtime, fsys::perms::owner_all);
  struct Row {
    const char* what;
    std::string exe, data;
  };
  const std::vector<Row> rows = {{"blank", "/con espacio/varkod", "/mis datos/varko"},
                                 {"percent", "/100%/%h/varkod", "/100%/%h"},
                                 {"dollar", "/$HOME/varkod", "/$HOME/${USER}"},
                                 {"quote in the data folder", "/comillas/varkod", "/da\"tos/\\x"}};
  std::string units;
  int n = 0;
  for (const auto& r : rows) {
    const fsys::path exe = root.string() + r.exe;
    fsys::create_directories(exe.parent_path());
    fsys::copy_file("/bin/true", exe);
    auto text = unit(exe, root.string() + r.data);
    ASSERT_TRUE(text.ok()) << r.what;
    EXPECT_EQ(base::exec_start_program(*text), exe.string()) << r.what;
    const std::string name = "varko-agent-" + std::to_string(++n) + ".service";
    std::ofstream(root / name) << *text;
    units += " " + name;
  }
  const std::string cmd = "cd '" + root.string() + "' && XDG_RUNTIME_DIR='" + runtime.string() +
                          "' systemd-analyze --user verify" + units + " >out 2>err";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(root / "err");
  EXPECT_EQ(slurp(root / "err"), "");
  fsys::remove_all(root);
}

}  // namespace
}  // namespace varko::agent
