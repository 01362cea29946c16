// Installations on a temporary home: a first install, an update and a run in
// place, failures injected at every step of an update, a kill in the middle
// and the rerun after it, with the folder trees listed and hashed, and the
// stand-ins for varkod and systemctl.
#include <QTest>
#include <signal.h>
#include <sys/wait.h>

#include <QProcess>

#include <chrono>
#include <iostream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup_testing.hpp"
#include "varko/base/places.hpp"
#include "varko/setup/install.hpp"

namespace varko::setup {
namespace {

using namespace fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    fsys::create_directories(home_);
    env_.home = home_.string();
    systemctl_ = dir_.path() / "systemctl";
    systemctlLog_ = dir_.path() / "systemctl.log";
    writeSystemctl(systemctl_, systemctlLog_);
  }

  fsys::path dest() const { return home_ / ".local/opt/varko"; }
  fsys::path data() const { return home_ / ".local/share/varko"; }
  fsys::path unit() const { return home_ / ".config/systemd/user/varko-agent.service"; }

  // A job that installs the prefix `source` (whose programs lie in bin/).
  InstallJob job(const fsys::path& source) const {
    Places p = placesOf(env_, source / "bin", shared());
    InstallJob j;
    j.exeDir = p.exeDir;
    j.source = p.prefix;
    j.dest = p.installedPrefix();
    j.dataDir = p.dataDir;
    j.unit = p.unit;
    j.shared = p.shared;
    j.userOpt = p.userOpt;
    j.env = env_;
    j.config = Config{"https://api.example", "wss://signal.example", "k1:AAAA", "", std::nullopt, std::nullopt};
    j.systemctl = systemctl_.string();
    j.wall = [c = clock_] { return c.wall(); };
    return j;
  }

  fsys::path shared() const { return dir_.path() / "opt"; }
  fsys::path source(const std::string& build) {
    fsys::path s = dir_.path() / ("Descargas-" + build) / "varko";
    if (!fsys::exists(s)) makePrefix(s, build);
    return s;
  }
  std::vector<std::string> systemctlCalls() const {
    std::vector<std::string> lines;
    std::istringstream in(readText(systemctlLog_));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  int agentRuns() const {
    std::istringstream in(readText(home_ / "agent-runs"));
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }

  TempDir dir_;
  fsys::path home_, systemctl_, systemctlLog_;
  base::places::Env env_;
  FakeClock clock_;
};

TEST_F(InstallTest, FirstInstallCopiesThePrefixAndRegistersTheAgent) {
  const fsys::path src = source("1");
  ASSERT_EQ(runInstall(job(src)), std::nullopt);
  std::cout << "instalado en " << dest() << ":\n" << joined(tree(dest()));
  EXPECT_EQ(tree(dest()), tree(src));
  EXPECT_EQ(fsys::read_symlink(dest() / "share/varko/fonts/Inter.otf"), "Inter-Regular.otf");
  EXPECT_FALSE(present(home_ / ".local/opt/varko.anterior"));
  EXPECT_FALSE(present(home_ / ".local/opt/varko.nuevo"));
  EXPECT_FALSE(present(data() / "setup.log"));
  // The installed agent ran, with the options of the configuration; an empty
  // --sig adds nothing.
  EXPECT_EQ(readText(home_ / "agent-runs"),
            (dest() / "bin/varkod").string() +
                " agent-install --api https://api.example --signal wss://signal.example --root k1:AAAA\n");
  EXPECT_EQ(launchedAgent(unit()), dest() / "bin/varkod");
  EXPECT_THAT(systemctlCalls(), ElementsAre("--user disable --now varko-agent.service", "--user daemon-reload",
                                            "--user enable --now varko-agent.service"));
}

TEST_F(InstallTest, AnUpdateReplacesThePrefixWhole) {
  ASSERT_EQ(runInstall(job(source("1"))), std::nullopt);
  const std::vector<std::string> before = tree(dest());
  const fsys::path src2 = source("2");
  ASSERT_EQ(runInstall(job(src2)), std::nullopt);
  std::cout << "antes:\n" << joined(before) << "después:\n" << joined(tree(dest()));
  EXPECT_EQ(tree(dest()), tree(src2));
  EXPECT_NE(tree(dest()), before);
  EXPECT_FALSE(present(home_ / ".local/opt/varko.anterior"));
  EXPECT_FALSE(present(home_ / ".local/opt/varko.nuevo"));
  EXPECT_THAT(readText(data() / "config.json"), HasSubstr("\"build\":\"2\""));
}

TEST_F(InstallTest, RunningInPlaceCopiesNothing) {
  ASSERT_EQ(runInstall(job(source("1"))), std::nullopt);
  const std::vector<std::string> before = tree(dest());
  struct stat st1 {};
  ::stat((dest() / "bin/varkod").c_str(), &st1);
  // The installed prefix runs its own installer, and so does one of another
  // name directly in ~/.local/opt.
  ASSERT_EQ(job(dest()).dest, dest());
  ASSERT_EQ(runInstall(job(dest())), std::nullopt);
  struct stat st2 {};
  ::stat((dest() / "bin/varkod").c_str(), &st2);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(tree(dest()), before);
  EXPECT_EQ(agentRuns(), 2);

  const fsys::path other = home_ / ".local/opt/varko-pruebas";
  makePrefix(other, "3");
  EXPECT_EQ(job(other).dest, other);
  ASSERT_EQ(runInstall(job(other)), std::nullopt);
  EXPECT_EQ(tree(dest()), before);
  EXPECT_EQ(launchedAgent(unit()), other / "bin/varkod");
  std::cout << "en su sitio:\n" << joined(tree(other));
}

TEST_F(InstallTest, InstallingForEveryoneRemovesTheUserCopyOnlyWhenItIsVarkos) {
  const fsys::path everyone = shared() / "varko";
  makePrefix(everyone, "1");
  makePrefix(dest(), "0");
  ASSERT_EQ(runInstall(job(everyone)), std::nullopt);
  EXPECT_FALSE(present(dest()));

  // Something else of that name stays.
  writeText(dest() / "notas.txt", "mías");
  ASSERT_EQ(runInstall(job(everyone)), std::nullopt);
  EXPECT_TRUE(present(dest() / "notas.txt"));
  // Another prefix for everyone is no reason to remove it either.
  const fsys::path other = shared() / "varko-beta";
  makePrefix(other, "2");
  makePrefix(dest(), "0");
  ASSERT_EQ(runInstall(job(other)), std::nullopt);
  EXPECT_TRUE(present(dest() / "bin/varkod"));
}

// What an update must leave when it fails: everything as it was.
struct Snapshot {
  std::vector<std::string> prefix;
  std::string config, unit;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct FailCase {
  const char* name;
  InstallStep step;
  int nth;             // for Copy: the file whose copy fails
  bool agentFails;     // agent-install itself ends with 2
  const char* line;    // what setup.log holds after the time
  bool agentRestarted; // the old agent is enabled and started again
};

class UpdateFailure : public InstallTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(UpdateFailure, LeavesThePreviousInstallationByteForByte) {
  const FailCase& c = GetParam();
  ASSERT_EQ(runInstall(job(source("1"))), std::nullopt);
  auto snap = [&] { return Snapshot{tree(dest()), readText(data() / "config.json"), readText(unit())}; };
  const Snapshot before = snap();
  fsys::remove(systemctlLog_);

  InstallJob j = job(source("2"));
  int copies = 0;
  if (c.agentFails) {
    writeText(home_ / "agent-exit", "2");
    writeText(home_ / "agent-stderr", "\n  error: systemctl enable: sin sesión\n\n");
  } else {
    j.fault = [&](InstallStep step, const fsys::path&) -> std::optional<std::string> {
      if (step != c.step) return std::nullopt;
      if (step == InstallStep::Copy && ++copies != c.nth) return std::nullopt;
      return std::string("falla inyectada");
    };
  }
  auto failed = runInstall(j);
  ASSERT_TRUE(failed);
  EXPECT_EQ(snap(), before) << joined(tree(dest()));
  EXPECT_FALSE(present(home_ / ".local/opt/varko.anterior"));
  EXPECT_FALSE(present(home_ / ".local/opt/varko.nuevo"));
  EXPECT_EQ(readText(data() / "setup.log"), std::string("2026-12-14T23:59:01Z ") + c.line + "\n");
  // Once the new prefix had been in place, the agent may have restarted into
  // it: the old one is enabled and started again.
  std::vector<std::string> calls;
  if (c.agentFails) {
    calls = {"--user disable --now varko-agent.service", "--user daemon-reload",
             "--user enable --now varko-agent.service"};
  }
  if (c.agentRestarted) {
    calls.insert(calls.end(), {"--user daemon-reload", "--user enable varko-agent.service",
                               "--user restart varko-agent.service"});
  }
  EXPECT_EQ(systemctlCalls(), calls);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UpdateFailure,
    ::testing::Values(FailCase{"mkdir", InstallStep::Mkdir, 0, false, "falla inyectada", false},
                      FailCase{"first_copy", InstallStep::Copy, 1, false, "falla inyectada", false},
                      FailCase{"mid_copy", InstallStep::Copy, 7, false, "falla inyectada", false},
                      FailCase{"move_aside", InstallStep::MoveAside, 0, false, "falla inyectada", false},
                      FailCase{"move_in", InstallStep::MoveIn, 0, false, "falla inyectada", false},
                      FailCase{"launch", InstallStep::Launch, 0, false, "falla inyectada", true},
                      FailCase{"exit_2", InstallStep::Launch, 0, true, "agent-install 2: error: systemctl enable: sin sesión",
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallTest, AFailedMoveBackIsReportedAndTheNextRunRestores) {
  ASSERT_EQ(runInstall(job(source("1"))), std::nullopt);
  const std::vector<std::string> before = tree(dest());
  InstallJob j = job(source("2"));
  j.fault = [](InstallStep step, const fsys::path&) -> std::optional<std::string> {
    if (step == InstallStep::MoveIn) return std::string("falla al poner");
    if (step == InstallStep::MoveBack) return std::string("falla al devolver");
    return std::nullopt;
  };
  auto failed = runInstall(j);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "falla al poner; al deshacer: falla al devolver");
  EXPECT_EQ(readText(data() / "setup.log"), "2026-12-14T23:59:01Z " + *failed + "\n");
  EXPECT_FALSE(present(dest()));
  EXPECT_EQ(tree(home_ / ".local/opt/varko.anterior"), before);

  // The next run puts the previous prefix back before anything else: with its
  // copy failing, the old installation is what remains.
  InstallJob k = job(source("2"));
  k.fault = [](InstallStep step, const fsys::path&) -> std::optional<std::string> {
    if (step == InstallStep::Copy) return std::string("otra falla");
    return std::nullopt;
  };
  ASSERT_TRUE(runInstall(k));
  EXPECT_EQ(tree(dest()), before);
  EXPECT_FALSE(present(home_ / ".local/opt/varko.anterior"));
  EXPECT_FALSE(present(home_ / ".local/opt/varko.nuevo"));
}

// Runs the installation in a child process killed at `step` (the nth time).
void killedAt(const InstallJob& j, InstallStep step, int nth) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    InstallJob k = j;
    int seen = 0;
    k.fault = [&](InstallStep s, const fsys::path&) -> std::optional<std::string> {
      if (s == step && ++seen == nth) ::raise(SIGKILL);
      return std::nullopt;
    };
    runInstall(k);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(InstallTest, AKillMidCopyThenARerunEndsWithAWholeInstall) {
  ASSERT_EQ(runInstall(job(source("1"))), std::nullopt);
  const std::vector<std::string> before = tree(dest());
  const fsys::path src2 = source("2");
  killedAt(job(src2), InstallStep::Copy, 6);
  EXPECT_EQ(tree(dest()), before);  // untouched: the copy went to the side
  EXPECT_TRUE(present(home_ / ".local/opt/varko.nuevo"));
  ASSERT_EQ(runInstall(job(src2)), std::nullopt);
  EXPECT_EQ(tree(dest()), tree(src2));
  EXPECT_FALSE(present(home_ / ".local/opt/varko.nuevo"));
  EXPECT_FALSE(present(home_ / ".local/opt/varko.anterior"));
}

TEST_F(InstallTest, AKillBetweenTheRenamesIsRecovered) {
  ASSERT_EQ(runInstall(job(source("1"))), std::nullopt);
  const std::vector<std::string> before = tree(dest());
  killedAt(job(source("2")), InstallStep::MoveIn, 1);
  EXPECT_FALSE(present(dest()));
  EXPECT_EQ(tree(home_ / ".local/opt/varko.anterior"), before);
  ASSERT_EQ(runInstall(job(source("2"))), std::nullopt);
  EXPECT_EQ(tree(dest()), tree(source("2")));
  EXPECT_FALSE(present(home_ / ".local/opt/varko.anterior"));
}

TEST_F(InstallTest, AFailedFirstInstall) {
  // The copy fails: nothing is left where the prefix would have gone.
  InstallJob j = job(source("1"));
  j.fault = [](InstallStep step, const fsys::path&) -> std::optional<std::string> {
    if (step == InstallStep::Copy) return std::string("disco lleno");
    return std::nullopt;
  };
  ASSERT_TRUE(runInstall(j));
  EXPECT_THAT(tree(home_ / ".local/opt"), IsEmpty());
  // The log's folders did not exist yet: they are made private.
  EXPECT_EQ(fsys::status(data()).permissions(), fsys::perms(0700));
  EXPECT_EQ(fsys::status(data().parent_path()).permissions(), fsys::perms(0700));
  // agent-install fails: the new prefix stays, and only the last failure is
  // in setup.log.
  writeText(home_ / "agent-exit", "2");
  writeText(home_ / "agent-stderr", "no hay sesión\n");
  auto failed = runInstall(job(source("1")));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "agent-install 2: no hay sesión");
  EXPECT_EQ(tree(dest()), tree(source("1")));
  EXPECT_EQ(readText(data() / "setup.log"), "2026-12-14T23:59:01Z agent-install 2: no hay sesión\n");
}

TEST_F(InstallTest, AnAgentThatCannotStart) {
  InstallJob j = job(source("1"));
  fsys::permissions(source("1") / "bin/varkod", fsys::perms(0644));
  auto failed = runInstall(j);
  ASSERT_TRUE(failed);
  EXPECT_THAT(*failed, StartsWith("varkod: "));
  EXPECT_EQ(readText(data() / "setup.log"), "2026-12-14T23:59:01Z " + *failed + "\n");
}

TEST_F(InstallTest, RestartingTheAgentGoesThroughSystemctl) {
  restartAgent(systemctl_.string());
  // Detached: wait for its line, never for a fixed time.
  (void)QTest::qWaitFor([&] { return !readText(systemctlLog_).empty(); }, 10000);
  EXPECT_EQ(readText(systemctlLog_), "--user restart varko-agent.service\n");
}

TEST_F(InstallTest, SameAgentComparesTheBytes) {
  makePrefix(dest(), "1");
  const fsys::path own = dest() / "bin/varkod";
  auto unitNaming = [&](const std::string& line) { writeText(unit(), "[Service]\n" + line + "\n"); };
  unitNaming("ExecStart=\"" + own.string() + "\" agent --data \"/x\"");
  EXPECT_TRUE(sameAgent(own, unit()));
  // Another build at another place: different.
  makePrefix(dir_.path() / "otro", "2");
  unitNaming("ExecStart=\"" + (dir_.path() / "otro/bin/varkod").string() + "\" agent");
  EXPECT_FALSE(sameAgent(own, unit()));
  // The same bytes elsewhere: the same agent.
  fsys::copy_file(own, dir_.path() / "copia", fsys::copy_options::overwrite_existing);
  unitNaming("ExecStart=" + (dir_.path() / "copia").string() + " agent");
  EXPECT_TRUE(sameAgent(own, unit()));
  for (const char* line : {"Description=sin programa", "ExecStart=", "ExecStart=\"/no/existe/varkod\" agent"}) {
    unitNaming(line);
    EXPECT_FALSE(sameAgent(own, unit())) << line;
  }
  fsys::remove(unit());
  EXPECT_FALSE(sameAgent(own, unit()));
  unitNaming("ExecStart=\"" + own.string() + "\" agent");
  EXPECT_FALSE(sameAgent(dest() / "bin/no-esta", unit()));
}

TEST(InstallHome, PlacesAPrefix) {
  struct Row {
    const char* e;
    const char* want;
  };
  const fsys::path u = "/home/ana/.local/opt";
  const Row rows[] = {
      {"/opt/varko/bin", "/opt/varko"},
      {"/opt/otro-nombre/bin", "/opt/otro-nombre"},
      {"/opt/varko/bin/", "/opt/varko"},
      {"/opt/./varko/bin", "/opt/varko"},
      {"/opt/x/../varko/bin", "/opt/varko"},
      {"/home/ana/.local/opt/varko/bin", "/home/ana/.local/opt/varko"},
      {"/home/ana/.local/opt/pruebas/bin", "/home/ana/.local/opt/pruebas"},
      {"/home/ana/Descargas/varko/bin", "/home/ana/.local/opt/varko"},
      {"/usr/local/bin", "/home/ana/.local/opt/varko"},
      {"/opt/varko/sbin", "/home/ana/.local/opt/varko"},
      {"/home/ana/varko/build", "/home/ana/.local/opt/varko"},
      {"/opt/bin", "/home/ana/.local/opt/varko"},
      {"/bin", "/home/ana/.local/opt/varko"},
      {"/opt/varko/x/bin", "/home/ana/.local/opt/varko"},
  };
  for (const Row& r : rows) EXPECT_EQ(installHome(r.e, u), fsys::path(r.want)) << r.e;
  EXPECT_EQ(installHome("/home/ana/.local/opt/a/bin", "/home/ana/.local/opt/"), fsys::path("/home/ana/.local/opt/a"));
  EXPECT_EQ(runningPrefix("/opt/varko/bin"), fsys::path("/opt/varko"));
  EXPECT_EQ(runningPrefix("/w/build"), fsys::path("/w/build"));
}

TEST(InstallPlaces, WithoutHomeTheInstallerWorksBelowTheCurrentFolder) {
  base::places::Env env;
  Places p = placesOf(env, "/w/build/bin");
  EXPECT_EQ(p.home, fsys::path("."));
  EXPECT_EQ(p.dataDir, fsys::path("./.local/share/varko"));
  EXPECT_EQ(p.unit, fsys::path("./.config/systemd/user/varko-agent.service"));
  EXPECT_EQ(p.installedPrefix(), fsys::path("./.local/opt/varko"));
  env.home = "/home/ana";
  env.xdg_data_home = "/datos";
  p = placesOf(env, "/opt/varko/bin");
  EXPECT_EQ(p.dataDir, fsys::path("/datos/varko"));
  EXPECT_EQ(p.installedPrefix(), fsys::path("/opt/varko"));
  EXPECT_EQ(p.setupResource(), fsys::path("/opt/varko/share/varko/setup.json"));
}

}  // namespace
}  // namespace varko::setup
