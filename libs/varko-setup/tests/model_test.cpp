// The installer's model against a stand-in agent on a temporary data folder,
// with fake clocks: transcripts of the flow (the happy path to done, silence
// on each waiting screen, a late done, the retry race, codes whose validity
// has passed), the buttons, the password fields and the close rule.
#include <QSignalSpy>

#include <chrono>
#include <limits>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_agent.hpp"
#include "setup_testing.hpp"
#include "varko/setup/model.hpp"
#include "varko/setup/preview.hpp"
#include "varko/setup/texto.hpp"

namespace varko::setup {
namespace {

using namespace fixture;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const char* toneName(Tone t) { return t == Tone::neutral ? "neutral" : t == Tone::warn ? "warn" : "error"; }
const char* codeStateName(CodeState c) {
  switch (c) {
    case CodeState::asking: return "asking";
    case CodeState::shown: return "shown";
    case CodeState::expired: return "expired";
    case CodeState::failed: return "failed";
  }
  return "?";
}

class ModelTest : public ::testing::Test {
 protected:
  ModelTest() : agent_(home() / ".local/share/varko", *clock_) {}

  fsys::path home() const { return dir_.path() / "home"; }
  fsys::path exeDir() const { return dir_.path() / "varko/bin"; }
  fsys::path data() const { return home() / ".local/share/varko"; }
  fsys::path unit() const { return home() / ".config/systemd/user/varko-agent.service"; }

  // An installed, running agent that is this prefix's own.
  void installed(bool withConfig = true) {
    writeText(exeDir() / "varkod", "#!/bin/sh\n# varkod\n", fsys::perms(0755));
    if (withConfig) {
      writeText(exeDir() / "../share/varko/setup.json",
                R"({"api":"https://api.example","signal":"wss://signal.example","root":"k1:AAAA"})");
    }
    writeText(unit(), "[Service]\nExecStart=\"" + (exeDir() / "varkod").string() + "\" agent --data \"" +
                          data().string() + "\"\n");
    agent_.publish();
  }

  std::unique_ptr<Model> start() {
    Environment env;
    env.env.home = home().string();
    env.exeDir = exeDir();
    env.shared = dir_.path() / "opt";
    env.systemctl = (dir_.path() / "systemctl").string();
    env.clock = clock_;
    env.timer = false;
    auto m = std::make_unique<Model>(std::move(env), false);
    note(*m);
    return m;
  }

  // Advances the clocks and runs one timer step.
  void tick(Model& m, std::chrono::milliseconds d = 300ms) {
    clock_->advance(d);
    m.tick();
    note(m);
  }

  // One transcript line per state the model goes through.
  void note(const Model& m) {
    std::string line = screenName(m.screen()).toStdString();
    if (m.screen() == Screen::code || m.screen() == Screen::rejecting) line += std::string(" ") + codeStateName(m.codeState());
    if (m.message()) line += std::string(" ") + toneName(m.message()->tone) + ": " + m.message()->text.left(24).toStdString();
    if (transcript_.empty() || transcript_.back() != line) transcript_.push_back(line);
  }

  void type(Model& m, const QString& a, const QString& b) {
    QString x = a, y = b;
    m.setPassword(x);
    m.setRepeatPassword(y);
    EXPECT_TRUE(x.isEmpty());
    EXPECT_TRUE(y.isEmpty());
  }

  std::string request() const { return readText(data() / "request.json"); }

  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  FakeAgent agent_;
  std::vector<std::string> transcript_;
};

TEST_F(ModelTest, HappyPathToDone) {
  installed();
  auto m = start();
  QSignalSpy copied(m.get(), &Model::copyRequested);
  QSignalSpy attention(m.get(), &Model::attentionRequested);
  QSignalSpy quit(m.get(), &Model::quitRequested);
  // Both permissions already there: straight to a code.
  EXPECT_EQ(m->screen(), Screen::code);
  EXPECT_THAT(request(), HasSubstr("\"op\":\"pair_start\""));
  EXPECT_TRUE(m->primaryDisabled());
  EXPECT_EQ(m->primaryLabel(), QStringLiteral("Pidiendo código…"));
  tick(*m);
  ASSERT_TRUE(agent_.cycle());
  tick(*m);
  EXPECT_EQ(m->codeState(), CodeState::shown);
  EXPECT_EQ(m->code(), QStringLiteral("12345678"));
  EXPECT_EQ(m->codeLeft(), 600);  // 15 minutes ahead, shown as at most 10
  EXPECT_EQ(m->message()->text, Texto::knownOnly);
  m->primary();
  ASSERT_EQ(copied.count(), 1);
  EXPECT_EQ(copied.at(0).at(0).toString(), QStringLiteral("12345678"));
  tick(*m, 1900ms);
  EXPECT_EQ(m->primaryLabel(), QStringLiteral("Copiado"));
  tick(*m, 100ms);
  EXPECT_EQ(m->primaryLabel(), QStringLiteral("Copiar código"));

  agent_.claimedBy("o1", "  Acme\u200B   Corp\n", "ana@acme.example");
  tick(*m);
  EXPECT_EQ(m->screen(), Screen::who);
  EXPECT_EQ(attention.count(), 1);
  EXPECT_EQ(m->claim()->orgName, QStringLiteral("Acme Corp"));
  EXPECT_EQ(m->claim()->by, QStringLiteral("ana@acme.example"));
  EXPECT_TRUE(m->whoWaiting());
  m->primary();  // too early: nothing
  EXPECT_EQ(m->screen(), Screen::who);
  tick(*m, 2900ms);
  EXPECT_TRUE(m->primaryDisabled());
  tick(*m, 100ms);
  EXPECT_FALSE(m->primaryDisabled());
  m->primary();
  note(*m);
  EXPECT_EQ(m->screen(), Screen::password);

  type(*m, QStringLiteral("contraseña"), QStringLiteral("contraseña"));
  m->primary();
  note(*m);
  EXPECT_EQ(m->screen(), Screen::joining);
  EXPECT_TRUE(m->passwordEmpty() && m->repeatPasswordEmpty());
  EXPECT_THAT(request(), HasSubstr(R"("op":"pair_accept","org":"o1","password":"contraseña")"));
  tick(*m);
  ASSERT_TRUE(agent_.cycle());
  tick(*m);
  ASSERT_EQ(m->screen(), Screen::done);
  EXPECT_EQ(m->done()->orgName, QStringLiteral("Acme Corp"));
  EXPECT_EQ(m->done()->id, QStringLiteral("123 456 789"));
  EXPECT_TRUE(m->done()->online);
  EXPECT_EQ(m->countdown(), 30);
  tick(*m, 29900ms);
  EXPECT_EQ(m->countdown(), 1);
  EXPECT_EQ(quit.count(), 0);
  tick(*m, 100ms);
  EXPECT_EQ(quit.count(), 1);
  EXPECT_THAT(agent_.taken, ElementsAre("pair_start", "pair_accept o1"));
  EXPECT_THAT(transcript_, ElementsAre("code asking", "code shown warn: Dáselo sólo a alguien qu",
                                       "who warn: ¿No conoces esta organiz", "password", "joining neutral: Agregando este equipo…",
                                       "done"));
}

TEST_F(ModelTest, SilenceOnEachWaitingScreen) {
  installed();
  auto m = start();
  // The code: 25 s without a code fails it.
  tick(*m, 25000ms);
  EXPECT_EQ(m->codeState(), CodeState::asking);
  tick(*m, 100ms);
  EXPECT_EQ(m->codeState(), CodeState::failed);
  EXPECT_EQ(m->message()->text, Texto::noResponse);
  EXPECT_EQ(m->primaryLabel(), QStringLiteral("Reintentar"));
  m->primary();
  note(*m);
  EXPECT_EQ(m->codeState(), CodeState::asking);
  ASSERT_TRUE(agent_.cycle());
  tick(*m);
  agent_.claimedBy("o1", "Acme", "ana");
  tick(*m);
  tick(*m, 3000ms);
  m->primary();
  type(*m, QStringLiteral("12345678"), QStringLiteral("12345678"));
  m->primary();
  note(*m);
  ASSERT_EQ(m->screen(), Screen::joining);
  // Joining: back to the password with the notice.
  tick(*m, 25100ms);
  EXPECT_EQ(m->screen(), Screen::password);
  EXPECT_EQ(m->message()->text, Texto::noResponse);
  // The agent finishes after all: the late done is a success.
  ASSERT_TRUE(agent_.cycle());
  tick(*m);
  EXPECT_EQ(m->screen(), Screen::done);
  EXPECT_THAT(transcript_,
              ElementsAre("code asking", "code failed error: varko quedó instalado, p", "code asking",
                          "code shown warn: Dáselo sólo a alguien qu", "who warn: ¿No conoces esta organiz",
                          "joining neutral: Agregando este equipo…", "password error: varko quedó instalado, p", "done"));
}

TEST_F(ModelTest, APasswordChangeThatGetsNoAnswer) {
  agent_.enrollment = "org=o1 desatendido=false";
  installed();
  auto m = start();
  ASSERT_EQ(m->screen(), Screen::linked);
  m->go(Screen::changePassword);
  type(*m, QStringLiteral("otra-contraseña"), QStringLiteral("otra-contraseña"));
  m->primary();
  note(*m);
  ASSERT_EQ(m->screen(), Screen::working);
  EXPECT_FALSE(m->updating());
  EXPECT_EQ(m->primaryLabel(), QStringLiteral("Guardando…"));
  tick(*m, 25100ms);
  EXPECT_EQ(m->screen(), Screen::changePassword);
  EXPECT_EQ(m->message()->text, Texto::problem(u"silencio"));
  // An answer that arrives together with the silence wins.
  type(*m, QStringLiteral("otra-contraseña"), QStringLiteral("otra-contraseña"));
  m->primary();
  clock_->advance(26s);
  ASSERT_TRUE(agent_.cycle());
  tick(*m);
  EXPECT_EQ(m->screen(), Screen::linked);
  EXPECT_EQ(m->message()->text, QStringLiteral("La contraseña de acceso se cambió."));
  // And an answer with an error goes back with its text.
  agent_.passwordError = "password_invalid";
  m->go(Screen::changePassword);
  type(*m, QStringLiteral("otra-contraseña"), QStringLiteral("otra-contraseña"));
  m->primary();
  ASSERT_TRUE(agent_.cycle());
  tick(*m);
  EXPECT_EQ(m->screen(), Screen::changePassword);
  EXPECT_EQ(m->message()->text, Texto::problem(u"password_invalid"));
}

TEST_F(ModelTest, TheRetryRace) {
  installed();
  auto m = start();
  const std::uint64_t first = m->pending()->id;
  // The agent claims the first request and is slow to carry it out.
  auto slow = agent_.claim();
  ASSERT_TRUE(slow);
  tick(*m, 25100ms);
  ASSERT_EQ(m->codeState(), CodeState::failed);
  m->primary();  // "Reintentar": a new request beside the claimed one
  const std::uint64_t second = m->pending()->id;
  EXPECT_GT(second, first);
  EXPECT_EQ(second % 2, 1u);
  EXPECT_THAT(request(), HasSubstr("\"id\":" + std::to_string(second)));
  // The first request's code arrives, answering the first id: it is not
  // this request's code.
  agent_.nextCode = "11112222";
  agent_.carryOut(*slow);
  tick(*m);
  EXPECT_EQ(m->codeState(), CodeState::asking);
  EXPECT_EQ(m->code(), std::nullopt);
  // The agent takes the second one, whose answer brings its own code.
  agent_.nextCode = "33334444";
  ASSERT_TRUE(agent_.cycle());
  tick(*m);
  EXPECT_EQ(m->codeState(), CodeState::shown);
  EXPECT_EQ(m->code(), QStringLiteral("33334444"));
  EXPECT_THAT(agent_.taken, ElementsAre("pair_start", "pair_start"));
}

TEST_F(ModelTest, RequestIdsPassTheAgentsLastAnswer) {
  installed();
  agent_.requestId = (static_cast<std::uint64_t>(clock_->unixSeconds()) + 3600) * 1000 + 1;
  agent_.publish();
  auto m = start();
  ASSERT_TRUE(m->pending());
  EXPECT_GT(m->pending()->id, agent_.requestId);
  // Two requests in one millisecond, and one after the clock was set back.
  ASSERT_TRUE(m->ask("ask_permissions"));
  const auto a = m->pending()->id;
  ASSERT_TRUE(m->ask("ask_permissions"));
  const auto b = m->pending()->id;
  clock_->stepWall(-1h);
  ASSERT_TRUE(m->ask("ask_permissions"));
  const auto c = m->pending()->id;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(a % 2 + b % 2 + c % 2, 3u);
  // Nowhere to write: false, and the pending request stays.
  fsys::remove_all(data());
  EXPECT_FALSE(m->ask("pair_start"));
  EXPECT_EQ(m->pending()->id, c);
}

TEST_F(ModelTest, CodeValidity) {
  struct Row {
    const char* name;
    std::optional<std::int64_t> expFromNow;  // none: exp absent
    std::uint64_t rawExp;                    // used when expFromNow is none
    int left;
  };
  const Row rows[] = {
      {"fifteen_minutes", 900, 0, 600},   {"ten_minutes", 600, 0, 600},   {"thirty_seconds", 30, 0, 30},
      {"one_second", 1, 0, 1},            {"past", -100, 0, 1},           {"absent", std::nullopt, 0, 1},
      {"beyond_signed", std::nullopt, std::numeric_limits<std::uint64_t>::max(), 600},
      {"largest_signed", std::nullopt, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), 600},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    installed();
    auto m = start();
    ASSERT_TRUE(agent_.cycle());
    agent_.pairing->exp = r.expFromNow ? static_cast<std::uint64_t>(clock_->unixSeconds() + *r.expFromNow) : r.rawExp;
    agent_.nextCode = agent_.nextCode == "12345678" ? "87654321" : "12345678";
    agent_.pairing->code = agent_.nextCode;
    agent_.publish();
    m->tick();
    ASSERT_EQ(m->codeState(), CodeState::shown);
    EXPECT_EQ(m->codeLeft(), r.left);
    if (r.left == 1) {
      // The fraction is dropped: the next step already finds nothing left.
      clock_->advance(300ms);
      m->tick();
      EXPECT_EQ(m->codeState(), CodeState::expired);
      EXPECT_EQ(m->message(), std::nullopt);
      EXPECT_EQ(m->primaryLabel(), QStringLiteral("Mostrar código nuevo"));
    }
  }
}

TEST_F(ModelTest, IntervalsIgnoreTheWallClock) {
  installed();
  auto m = start();
  ASSERT_TRUE(agent_.cycle());
  tick(*m);
  agent_.claimedBy("o1", "Acme", "ana");
  tick(*m);
  ASSERT_EQ(m->screen(), Screen::who);
  clock_->stepWall(-1h);  // someone sets the clock back
  tick(*m, 3000ms);
  EXPECT_FALSE(m->whoWaiting());
  // Silence is measured on the monotonic clock too: an hour added to the
  // wall clock is no silence.
  m->primary();
  type(*m, QStringLiteral("12345678"), QStringLiteral("12345678"));
  m->primary();
  ASSERT_EQ(m->screen(), Screen::joining);
  clock_->stepWall(2h);
  tick(*m);
  EXPECT_EQ(m->screen(), Screen::joining);
  ASSERT_TRUE(agent_.cycle());
  tick(*m);
  ASSERT_EQ(m->screen(), Screen::done);
  clock_->stepWall(-1h);
  tick(*m, 10s);
  EXPECT_EQ(m->countdown(), 20);
}

TEST_F(ModelTest, ConfirmationScreensFollowTheClaim) {
  installed();
  auto m = start();
  ASSERT_TRUE(agent_.cycle());
  tick(*m);
  agent_.claimedBy("o1", "Acme", "ana");
  tick(*m);
  tick(*m, 3000ms);
  m->primary();
  ASSERT_EQ(m->screen(), Screen::password);
  EXPECT_EQ(m->message(), std::nullopt);
  // 60 s left: no warning; 59 s: the warning, as no other notice is up.
  agent_.pairing->exp = static_cast<std::uint64_t>(clock_->unixSeconds() + 60 + 0);
  agent_.publish();
  m->tick();
  EXPECT_EQ(m->message(), std::nullopt);
  agent_.pairing->exp = static_cast<std::uint64_t>(clock_->unixSeconds() + 59);
  agent_.publish();
  m->tick();
  EXPECT_EQ(m->message()->text, Texto::littleTime);
  // Another organisation: start over with a new code.
  agent_.claimedBy("o2", "Otra", "eve");
  tick(*m);
  EXPECT_EQ(m->screen(), Screen::code);
  EXPECT_EQ(m->codeState(), CodeState::asking);
  EXPECT_EQ(m->message()->text, Texto::problem(u"pairing_changed"));
  EXPECT_EQ(m->claim(), std::nullopt);
}

TEST_F(ModelTest, JoiningErrors) {
  struct Row {
    const char* error;
    Screen to;
  };
  for (const Row& r : {Row{"password_invalid", Screen::password}, Row{"password_too_short", Screen::password},
                       Row{"network", Screen::password}, Row{"pairing_not_claimed", Screen::code},
                       Row{"device_in_other_org", Screen::code}}) {
    SCOPED_TRACE(r.error);
    installed();
    agent_.acceptError.reset();
    auto m = start();
    ASSERT_TRUE(agent_.cycle());
    tick(*m);
    agent_.claimedBy("o1", "Acme", "ana");
    tick(*m);
    tick(*m, 3000ms);
    m->primary();
    type(*m, QStringLiteral("12345678"), QStringLiteral("12345678"));
    m->primary();
    ASSERT_EQ(m->screen(), Screen::joining);
    agent_.acceptError = r.error;
    ASSERT_TRUE(agent_.cycle());
    tick(*m);
    EXPECT_EQ(m->screen(), r.to);
    EXPECT_EQ(m->message()->text, Texto::problem(QString::fromLatin1(r.error)));
  }
}

TEST_F(ModelTest, RejectingEmptiesTheFieldsFirst) {
  installed();
  auto m = start();
  ASSERT_TRUE(agent_.cycle());
  tick(*m);
  agent_.claimedBy("o1", "Acme", "ana");
  tick(*m);
  tick(*m, 3000ms);
  m->primary();
  type(*m, QStringLiteral("12345678"), QStringLiteral("1234"));
  m->secondary();
  EXPECT_TRUE(m->passwordEmpty() && m->repeatPasswordEmpty());
  EXPECT_EQ(m->screen(), Screen::rejecting);
  EXPECT_THAT(request(), ::testing::Not(HasSubstr("password")));
  EXPECT_THAT(request(), HasSubstr("pair_reject"));
  ASSERT_TRUE(agent_.cycle());
  tick(*m);
  EXPECT_EQ(m->screen(), Screen::code);
  EXPECT_EQ(m->message()->text, Texto::rejected);
  EXPECT_THAT(request(), HasSubstr("pair_start"));
}

TEST_F(ModelTest, ReadPassword) {
  installed();
  auto m = start();
  struct Row {
    const char* name;
    QString a, b;
    bool sent;
    const char* notice;  // the start of the notice, when not sent
    bool repeatCleared;
  };
  const Row rows[] = {
      {"seven_mismatched", QStringLiteral("1234567"), QStringLiteral("x"), false, "La contraseña es muy corta", false},
      {"seven_graphemes", QStringLiteral("n\u0303andu\u0301es"), QStringLiteral("n\u0303andu\u0301es"), false,
       "La contraseña es muy corta", false},
      {"eight_mismatched", QStringLiteral("12345678"), QStringLiteral("12345679"), false,
       "Las dos contraseñas no son iguales", true},
      {"eight_equal", QStringLiteral("12345678"), QStringLiteral("12345678"), true, "", false},
      {"eight_graphemes", QStringLiteral("n\u0303andu\u0301es!"), QStringLiteral("n\u0303andu\u0301es!"), true, "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    m->go(Screen::changePassword);
    m->clearFields();
    type(*m, r.a, r.b);
    m->primary();
    if (r.sent) {
      EXPECT_EQ(m->screen(), Screen::working);
      EXPECT_TRUE(m->passwordEmpty() && m->repeatPasswordEmpty());
      EXPECT_THAT(request(), HasSubstr("\"password\":\"" + r.a.toStdString() + "\""));
    } else {
      EXPECT_EQ(m->screen(), Screen::changePassword);
      EXPECT_TRUE(m->message()->text.startsWith(QString::fromUtf8(r.notice)));
      EXPECT_EQ(m->repeatPasswordEmpty(), r.repeatCleared);
      EXPECT_FALSE(m->passwordEmpty());
    }
  }
}

// The window types key by key: each text is appended, erase() takes the last
// user-perceived character, and the lengths count characters, not bytes.
TEST_F(ModelTest, TypingIntoTheFields) {
  installed();
  auto m = start();
  m->go(Screen::changePassword);
  QSignalSpy changed(m.get(), &Model::changed);
  for (const QString& key : {QStringLiteral("1"), QStringLiteral("ñ"), QStringLiteral("u\u0301"), QStringLiteral("x")})
    m->type(0, key);
  EXPECT_EQ(m->passwordLength(), 4);
  m->erase(0);
  m->erase(0);
  EXPECT_EQ(m->passwordLength(), 2);
  EXPECT_EQ(m->repeatPasswordLength(), 0);
  m->erase(1);  // nothing to erase
  for (const char* key : {"abcdef", "g"}) {
    m->type(0, QString::fromLatin1(key));
    m->type(1, QString::fromLatin1(key));
  }
  m->type(1, QStringLiteral("ñ"));
  m->type(1, QStringLiteral("u\u0301"));
  EXPECT_EQ(m->passwordLength(), 9);
  EXPECT_EQ(m->repeatPasswordLength(), 9);
  EXPECT_EQ(changed.count(), 4 + 2 + 4 + 2);
  m->primary();
  EXPECT_EQ(m->screen(), Screen::changePassword);  // "1ñabcdefg" against "abcdefgñú": the second goes
  EXPECT_EQ(m->repeatPasswordLength(), 0);
  m->erase(0);
  m->erase(0);
  m->erase(0);
  m->erase(0);
  m->erase(0);
  m->erase(0);
  m->erase(0);
  m->erase(0);
  m->erase(0);
  EXPECT_TRUE(m->passwordEmpty());
  for (const QString& key : {QStringLiteral("abcdefg"), QStringLiteral("ñ"), QStringLiteral("u\u0301")}) {
    m->type(0, key);
    m->type(1, key);
  }
  m->primary();
  EXPECT_EQ(m->screen(), Screen::working);
  EXPECT_THAT(request(), HasSubstr("\"password\":\"abcdefgñu\u0301\""));
  EXPECT_EQ(m->passwordLength(), 0);
  EXPECT_EQ(m->repeatPasswordLength(), 0);
}

// The screenshot mode's eight states, each step changing only what it names.
TEST_F(ModelTest, PreviewPictures) {
  installed();
  Environment env;
  env.env.home = home().string();
  env.exeDir = exeDir();
  env.clock = clock_;
  Model m(std::move(env), true);
  EXPECT_EQ(m.screen(), Screen::welcome);
  EXPECT_FALSE(m.status());  // a preview reads no status
  struct Row {
    const char* name;
    Screen screen;
    const char* notice;  // "" for none
    const char* code;    // the code state
  };
  const Row rows[] = {
      {"01-bienvenida", Screen::welcome, "", "asking"},
      {"02-permisos", Screen::permissions, "", "asking"},
      {"03-codigo", Screen::code, "warn", "shown"},
      {"04-codigo-vencido", Screen::code, "", "expired"},
      {"05-quien-pide", Screen::who, "warn", "expired"},
      {"06-contrasena", Screen::password, "", "expired"},
      {"07-listo", Screen::done, "", "expired"},
      {"08-ya-instalado", Screen::linked, "", "expired"},
  };
  for (int i = 0; i < 8; ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(kPictures[static_cast<std::size_t>(i)], r.name);
    preview(m, i);
    EXPECT_EQ(m.screen(), r.screen);
    EXPECT_EQ(m.messageTone().toStdString(), r.notice);
    EXPECT_EQ(m.codeStateText().toStdString(), r.code);
    if (i >= 2) EXPECT_EQ(m.codeText(), QStringLiteral("6073 5142"));
    if (i == 2) {
      EXPECT_EQ(m.codeLeft(), 583);  // the fake clock stands still
      EXPECT_EQ(m.messageText(), Texto::knownOnly);
    }
    if (i == 4) EXPECT_EQ(m.messageText(), Texto::unknownOrg);
    if (i >= 4) EXPECT_EQ(m.claimOrgName(), kSampleOrgName);
    EXPECT_EQ(m.countdown(), i == 6 ? 30 : 0);
    EXPECT_EQ(m.hasDone(), i >= 6);
  }
  EXPECT_EQ(m.doneId(), QStringLiteral("369 631 352"));
  EXPECT_TRUE(m.doneOnline());
  EXPECT_FALSE(m.pending());  // nothing was asked of an agent
  EXPECT_FALSE(fsys::exists(data() / "request.json") && request().find("pair") != std::string::npos);
}

TEST_F(ModelTest, WithoutConfigurationNothingCanStart) {
  installed(false);
  fsys::remove(unit());
  auto m = start();
  EXPECT_FALSE(m->hasConfig());
  EXPECT_EQ(m->message()->text, QStringLiteral("Este instalador no trae a qué servidor conectarse. Descárgalo de nuevo."));
  for (int s = 0; s <= static_cast<int>(Screen::working); ++s) {
    m->go(static_cast<Screen>(s));
    EXPECT_TRUE(m->primaryDisabled()) << screenName(static_cast<Screen>(s)).toStdString();
  }
  m->go(Screen::welcome);
  m->primary();
  EXPECT_EQ(m->screen(), Screen::welcome);
  EXPECT_FALSE(m->installRunning());
}

TEST_F(ModelTest, StartScreensAndTheCloseRule) {
  // No unit: welcome, and closing ends the program.
  auto first = start();
  EXPECT_EQ(first->screen(), Screen::welcome);
  EXPECT_EQ(first->primaryLabel(), QStringLiteral("Instalar"));
  QSignalSpy quitFirst(first.get(), &Model::quitRequested);
  first->close();
  EXPECT_EQ(quitFirst.count(), 1);

  // Installed without both permissions: the agent is asked to check them.
  agent_.permissions = std::make_pair(true, false);
  installed();
  auto m = start();
  EXPECT_EQ(m->screen(), Screen::permissions);
  EXPECT_THAT(request(), HasSubstr("ask_permissions"));
  agent_.cycle();
  agent_.permissions = std::make_pair(true, true);
  agent_.publish();
  tick(*m);
  EXPECT_EQ(m->screen(), Screen::code);
  // Busy screens ignore the close button; the confirmation screens refuse
  // the claim first.
  QSignalSpy quit(m.get(), &Model::quitRequested);
  m->go(Screen::joining);
  m->close();
  EXPECT_EQ(quit.count(), 0);
  m->go(Screen::who);
  m->close();
  EXPECT_EQ(quit.count(), 1);
  EXPECT_THAT(request(), HasSubstr("pair_reject"));
}

TEST(ConsoleUrl, AddsTheAddPageToTheAddress) {
  struct Row {
    const char* name;
    std::optional<std::string> console;
    const char* want;  // empty: none
  };
  const Row rows[] = {
      {"plain", "https://consola.example", "https://consola.example/#/agregar"},
      {"one_slash", "https://consola.example/", "https://consola.example/#/agregar"},
      {"slashes", "https://consola.example/org///", "https://consola.example/org/#/agregar"},
      {"http", "http://consola.example", ""},
      {"capitals", "HTTPS://consola.example", ""},
      {"no_host", "https://", ""},
      {"spaces", "https://con sola.example", ""},
      {"absent", std::nullopt, ""},
  };
  for (const Row& r : rows) {
    Config c{"a", "s", "r", std::nullopt, std::nullopt, r.console};
    auto url = consoleUrl(c);
    EXPECT_EQ(url ? url->toString().toStdString() : std::string(), r.want) << r.name;
  }
  EXPECT_EQ(consoleUrl(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace varko::setup
