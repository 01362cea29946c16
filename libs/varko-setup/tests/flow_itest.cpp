// The model installing for real on a temporary home, with the stand-ins for
// varkod and systemctl: a first installation into the pairing flow, an
// update started because the running agent differs, a failed update, a
// status left from before the installation, and the agent's restart.
#include <QTest>
#include <QSignalSpy>

#include <chrono>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup_testing.hpp"
#include "varko/setup/model.hpp"
#include "varko/setup/texto.hpp"

namespace varko::setup {
namespace {

using namespace fixture;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directories(home());
    writeSystemctl(dir_.path() / "systemctl", log());
  }

  fsys::path home() const { return dir_.path() / "home"; }
  fsys::path data() const { return home() / ".local/share/varko"; }
  fsys::path dest() const { return home() / ".local/opt/varko"; }
  fsys::path log() const { return dir_.path() / "systemctl.log"; }
  fsys::path source(const std::string& build) {
    fsys::path s = dir_.path() / ("Descargas-" + build) / "varko";
    if (!fsys::exists(s)) makePrefix(s, build);
    return s;
  }
  // What agent-install publishes as its status.
  void agentWillPublish(const std::string& status) { writeText(home() / "agent-status", status); }

  std::unique_ptr<Model> start(const fsys::path& prefix) {
    Environment env;
    env.env.home = home().string();
    env.exeDir = prefix / "bin";
    env.shared = dir_.path() / "opt";
    env.systemctl = (dir_.path() / "systemctl").string();
    env.clock = clock_;
    env.timer = false;
    return std::make_unique<Model>(std::move(env), false);
  }

  void waitInstalled(Model& m) {
    QSignalSpy finished(&m, &Model::installFinished);
    ASSERT_TRUE(finished.wait(60'000));
  }

  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(FlowTest, AFirstInstallationLeadsToTheCode) {
  agentWillPublish(R"({"device":"online","permissions":{"screen":true,"input":true}})");
  auto m = start(source("1"));
  ASSERT_EQ(m->screen(), Screen::welcome);
  m->primary();
  EXPECT_EQ(m->screen(), Screen::installing);
  EXPECT_TRUE(m->busy());
  EXPECT_EQ(m->message()->text, QStringLiteral("Instalando… No cierres esta ventana."));
  clock_->advance(21s);
  m->tick();
  EXPECT_EQ(m->message()->text, QStringLiteral("Sigue instalando. Puede tardar hasta un minuto."));
  waitInstalled(*m);
  EXPECT_EQ(tree(dest()), tree(source("1")));
  EXPECT_EQ(m->screen(), Screen::code);
  EXPECT_EQ(m->codeState(), CodeState::asking);
  EXPECT_THAT(readText(data() / "request.json"), HasSubstr("pair_start"));
}

TEST_F(FlowTest, ADifferentRunningAgentIsUpdatedAtOnce) {
  // Build 1 installed and enrolled; build 2's installer is opened.
  agentWillPublish(R"({"device":"online","enrollment":"org=o1 desatendido=false"})");
  {
    auto first = start(source("1"));
    first->primary();
    waitInstalled(*first);
    // Already in an organisation: straight to linked, without a notice.
    ASSERT_EQ(first->screen(), Screen::linked);
    EXPECT_EQ(first->message(), std::nullopt);
  }
  auto m = start(source("2"));
  EXPECT_EQ(m->screen(), Screen::working);
  EXPECT_TRUE(m->updating());
  EXPECT_EQ(m->primaryLabel(), QStringLiteral("Actualizando…"));
  waitInstalled(*m);
  EXPECT_EQ(m->screen(), Screen::linked);
  EXPECT_FALSE(m->updating());
  EXPECT_EQ(m->message()->text, QStringLiteral("varko quedó al día."));
  EXPECT_EQ(tree(dest()), tree(source("2")));
  EXPECT_TRUE(m->sameAgent());
}

TEST_F(FlowTest, AFailedUpdateStaysLinked) {
  agentWillPublish(R"({"device":"online","enrollment":"org=o1 desatendido=false"})");
  {
    auto first = start(source("1"));
    first->primary();
    waitInstalled(*first);
  }
  const auto before = tree(dest());
  writeText(home() / "agent-exit", "3");
  writeText(home() / "agent-stderr", "algo salió mal\n");
  auto m = start(dest());  // the installed one: linked
  ASSERT_EQ(m->screen(), Screen::linked);
  m->primary();
  EXPECT_EQ(m->screen(), Screen::working);
  waitInstalled(*m);
  EXPECT_EQ(m->screen(), Screen::linked);
  EXPECT_EQ(m->message()->tone, Tone::error);
  EXPECT_EQ(m->message()->text, Texto::notInstalled);
  EXPECT_EQ(tree(dest()), before);
  EXPECT_EQ(readText(data() / "setup.log"), "2026-12-14T23:59:01Z agent-install 3: algo salió mal\n");
}

TEST_F(FlowTest, AStatusFromBeforeTheInstallationDecidesNothing) {
  // An enrolled status with both permissions from an earlier installation;
  // this agent-install publishes none.
  writeText(data() / "status.json",
            R"({"device":"online","enrollment":"org=o1 desatendido=false","permissions":{"screen":true,"input":true}})");
  auto m = start(source("1"));
  ASSERT_EQ(m->screen(), Screen::welcome);  // no unit yet
  m->primary();
  waitInstalled(*m);
  EXPECT_EQ(m->screen(), Screen::permissions);
  EXPECT_EQ(m->status(), std::nullopt);
  EXPECT_THAT(readText(data() / "request.json"), HasSubstr("ask_permissions"));
  // "Ya los activé" restarts the agent.
  fsys::remove(log());
  m->primary();
  EXPECT_EQ(m->message()->text, QStringLiteral("Comprobando los permisos…"));
  (void)QTest::qWaitFor([&] { return !readText(log()).empty(); }, 10000);
  EXPECT_EQ(readText(log()), "--user restart varko-agent.service\n");
}

TEST_F(FlowTest, ABadConfigurationIsInstalledAgain) {
  agentWillPublish(R"({"device":"online"})");
  {
    auto first = start(source("1"));
    first->primary();
    waitInstalled(*first);
  }
  writeText(data() / "status.json", R"({"device":"bad_config"})");
  auto m = start(dest());
  EXPECT_TRUE(m->sameAgent());
  EXPECT_EQ(m->screen(), Screen::installing);
  waitInstalled(*m);
  EXPECT_EQ(m->screen(), Screen::permissions);
}

}  // namespace
}  // namespace varko::setup
