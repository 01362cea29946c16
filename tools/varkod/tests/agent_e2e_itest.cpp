// varkod as a program: its command line case by case, the role agent waiting
// for a usable config.json and then going online against the stand-in
// service, one agent per data folder, the end on a replaced executable, and
// `run --public` hosting a session that a varko-session viewer opens with the
// access password on a private X server, with the secrets kept from every
// child and every file.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "children.hpp"
#include "varko/agent/awake.hpp"
#include "varko/agent/settings.hpp"
#include "varko/agent/status.hpp"
// Last: it brings Xlib, whose macros clash with other headers.
#include "../../varko-session/tests/e2e_harness.hpp"

namespace varko::agent {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using e2e::Child;
using e2e::Clock;
using e2e::FolderWatch;

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string usage_block() { return "\n\n" + usage_text() + "\n"; }

// The program's exit code and everything it wrote, for one command line.
std::pair<int, std::string> run_once(const std::string& program, std::vector<std::string> args,
                                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
  static int n = 0;
  const fsys::path out = fsys::temp_directory_path() / ("varkod-orden-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(++n));
  args.insert(args.begin(), program);
  Child child(args, env, out);
  const int code = child.wait_exit(30s);
  std::string text = slurp(out);
  fsys::remove(out);
  return {code, text};
}

TEST(CommandLine, CasesAgainstTheProgram) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string windows = "error: esta orden sólo existe en Windows; aquí, `varkod run`\n";
  const std::string secret_refusal =
      " no se admite: los secretos van en el entorno (VK_ENROLL_TOKEN, VK_UNATTENDED)" + usage_block();
  const std::vector<Case> cases{
      {{}, 2, "falta la orden" + usage_block()},
      {{"run", "--data", "x", "--data"}, 2, "--data sin valor" + usage_block()},
      {{"inventada", "--rara"}, 2, "opción desconocida: --rara" + usage_block()},
      {{"inventada"}, 2, "orden desconocida: inventada" + usage_block()},
      {{"status"}, 1, windows},
      {{"enroll", "--data", "x"}, 1, windows},
      {{"run"}, 1, "error: falta --data\n"},
      {{"run", "--api", "a"}, 1, "error: falta --data\n"},
      {{"run", "--data", "/nada/aqui"}, 1, "error: falta --api\n"},
      {{"run", "--password=s3cret"}, 2, "--password" + secret_refusal},
      {{"run", "--PASSWORD=s3cret"}, 2, "--PASSWORD" + secret_refusal},
      {{"run", "--mi-Token", "--data"}, 2, "--mi-Token" + secret_refusal},
      {{"run", "--clave=s3cret"}, 2, "opción desconocida: --clave" + usage_block()},
  };
  for (const auto& c : cases) {
    auto [code, text] = run_once(VARKOD_BIN, c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(code, c.code) << line;
    EXPECT_EQ(text, c.err) << line;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << line;
  }
}

TEST(CommandLine, ABuildWithoutTestHooksRefusesThem) {
  const std::string root = "k1:" + std::string(43, 'A');
  auto [code, text] = run_once(VARKOD_NO_HOOKS_BIN, {"run", "--data", "/nada/aqui", "--api", "a", "--signal", "s",
                                                     "--root", root, "--tls-pins", "x"});
  EXPECT_EQ(code, 1);
  // The refusal comes from the host loop, after the helper started: its
  // lines on standard output, as many as it wrote by then, come first.
  const std::string refusal = "error: --tls-pins sólo existe en builds de pruebas; éste usa los pins embebidos\n";
  EXPECT_TRUE(text == refusal || text.ends_with("\n" + refusal)) << text;
  auto [code2, text2] = run_once(VARKOD_NO_HOOKS_BIN, {"run", "--data", "/nada/aqui", "--api", "a", "--signal", "s",
                                                       "--root", root},
                                 {{"VK_TEST_CLOCK", "/tmp/reloj"}});
  EXPECT_EQ(code2, 1);
  EXPECT_EQ(text2, "error: VK_TEST_CLOCK sólo existe en builds de pruebas\n");
}

TEST(Awake, HoldsAndReleasesTheSleepInhibitor) {
  if (!fsys::exists("/run/dbus/system_bus_socket")) GTEST_SKIP() << "this machine has no system bus";
  auto held = awake::hold();
  if (!held) GTEST_SKIP() << "logind refused the inhibitor (no local graphical session): " << held.error().err;
  EXPECT_GE(::fcntl(*held, F_GETFD), 0);
  awake::release(*held);
  EXPECT_LT(::fcntl(*held, F_GETFD), 0);
}

class AgentE2e : public e2e::SidecarE2e {
 protected:
  struct Agent {
    fsys::path dir;
    fsys::path data;
    std::optional<rt::testing::ClockFile> clock;
    std::unique_ptr<Child> child;
  };

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "agent output:\n" << slurp(agent_.dir / "log") << "\nvarkod.log:\n"
                << slurp(agent_.data / "varkod.log") << "\nstatus.json:\n" << slurp(agent_.data / "status.json")
                << "\n";
    }
    agent_.child.reset();
    SidecarE2e::TearDown();
  }

  void prepare(const std::string& name) {
    static int n = 0;
    agent_.dir = root_ / (name + "-" + std::to_string(++n));
    agent_.data = agent_.dir / "datos";
    fsys::create_directories(agent_.data);
    auto file = rt::testing::ClockFile::create(agent_.dir / "reloj");
    ASSERT_TRUE(file) << file.error();
    agent_.clock = std::move(*file);
  }

  Settings settings() const {
    Settings s;
    s.api = info_["api"];
    s.signal = info_["signal"];
    s.root = info_["root"];
    s.sig = info_["sig"];
    s.tls_pins = info_["pins"];
    return s;
  }

  void launch(const std::string& program, std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), program);
    env.insert(env.end(), {{"SSL_CERT_FILE", info_["ca_file"]},
                           {"VK_ICE_ADDRESSES", "127.0.0.1"},
                           {"VK_X11_CAPTURE_HELPER", VARKO_CAPTURE_HELPER},
                           {"VK_TEST_CLOCK", agent_.clock->path().string()},
                           {"HOME", agent_.dir.string()}});
    agent_.child = std::make_unique<Child>(std::move(args), env, agent_.dir / "log");
  }

  // The status once it satisfies `ready`, checked at every change of the
  // data folder; with `nudge`, the agent's clock is moved by it while the
  // status does not satisfy it yet.
  std::optional<StatusFile> status_when(const std::function<bool(const StatusFile&)>& ready,
                                        std::optional<rt::Duration> nudge = std::nullopt,
                                        std::chrono::seconds limit = e2e::kWait) {
    FolderWatch watch(agent_.data);
    const auto give_up = Clock::now() + limit;
    for (;;) {
      auto s = read_status(agent_.data);
      if (s && ready(*s)) return s;
      if (Clock::now() >= give_up) return std::nullopt;
      if (nudge) {
        agent_.clock->advance(*nudge);
        (void)watch.next(std::min(give_up, Clock::now() + 1s));
      } else {
        (void)watch.next(give_up);
      }
    }
  }

  Agent agent_;
};

// No config.json: the agent publishes bad_config with the reason and what
// the last status knew, a config.json with "api" twice shows the reader's
// error, and a valid one brings it online without a restart. The sleep
// inhibitor is refused where there is no system bus, and the agent goes on.
TEST_F(AgentE2e, AgentWaitsForAUsableConfigurationThenGoesOnline) {
  prepare("agente");
  StatusFile earlier;
  earlier.device = "online";
  earlier.display_id = "000000042";
  earlier.enrollment = "org=o1 desatendido=true";
  write_status(agent_.data / "status.json", earlier);
  launch(VARKOD_BIN, {"agent", "--data", agent_.data.string(), "--synthetic"});
  auto held = status_when([](const StatusFile& s) { return s.device == "bad_config"; });
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->error);
  EXPECT_TRUE(held->error->ends_with("(¿falta instalar?)")) << *held->error;
  EXPECT_EQ(held->display_id, "000000042");
  EXPECT_EQ(held->enrollment, earlier.enrollment);
  EXPECT_FALSE(held->helper);
  struct stat st {};
  ASSERT_EQ(::stat(agent_.data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second agent on the same folder fails at once.
  auto [code, text] = run_once(VARKOD_BIN, {"agent", "--data", agent_.data.string()});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(text, "error: " + agent_.data.string() + ": otro agente de varko ya usa esta carpeta de datos\n");

  std::string twice = encode_config(settings());
  twice.insert(2, "  \"api\": \"otra\",\n");
  std::ofstream(agent_.data / "config.json") << twice;
  auto dup = status_when(
      [](const StatusFile& s) { return s.error && s.error->starts_with("config.json: ") &&
                                       s.error->find("\"api\"") != std::string::npos; },
      5s);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->device, "bad_config");

  ASSERT_TRUE(write_config(agent_.data, settings()));
  ASSERT_TRUE(status_when([](const StatusFile& s) { return s.device != "bad_config"; }, 5s));
  auto online = status_when([](const StatusFile& s) { return s.device == "online" && s.helper; });
  ASSERT_TRUE(online);
  ASSERT_TRUE(online->display_id);
  EXPECT_EQ(online->display_id->size(), 9u);
  EXPECT_TRUE(std::all_of(online->display_id->begin(), online->display_id->end(), ::isdigit));
  EXPECT_FALSE(online->enrollment) << "this device never enrolled";
  EXPECT_TRUE(online->permissions);

  const std::string log = slurp(agent_.data / "varkod.log");
  EXPECT_NE(log.find("la configuración cambió: se vuelve a leer"), std::string::npos);
  EXPECT_NE(log.find("agente en marcha version=0.1.0"), std::string::npos);
  if (!fsys::exists("/run/dbus/system_bus_socket")) {
    EXPECT_NE(log.find("no se pudo impedir el reposo del equipo code=-2"), std::string::npos) << log;
  }
  agent_.child->signal(SIGTERM);
  EXPECT_EQ(agent_.child->wait_exit(), 0);
  auto last = read_status(agent_.data);
  ASSERT_TRUE(last);
  EXPECT_NE(last->device, "online") << "the engine's last word, not a stale online";
  EXPECT_TRUE(last->sessions.empty());
}

TEST_F(AgentE2e, SigtermDuringTheHoldEndsWithZero) {
  prepare("retenido");
  launch(VARKOD_BIN, {"agent", "--data", agent_.data.string(), "--synthetic"});
  ASSERT_TRUE(status_when([](const StatusFile& s) { return s.device == "bad_config"; }));
  agent_.child->signal(SIGTERM);
  EXPECT_EQ(agent_.child->wait_exit(), 0);
  EXPECT_EQ(read_status(agent_.data)->device, "bad_config");
}

// The agent's executable replaced by a new file: once two checks have seen
// the same new file the agent ends with 0, as the service manager restarts
// it with the new one.
TEST_F(AgentE2e, AReplacedExecutableEndsTheAgent) {
  prepare("reemplazo");
  const fsys::path copy = agent_.dir / "varkod";
  // Copied by another program: a descriptor of this process open for writing
  // the copy, inherited by a child forked meanwhile, would make its exec fail
  // with ETXTBSY.
  ASSERT_EQ(Child({"/bin/cp", VARKOD_BIN, copy.string()}, {}, agent_.dir / "cp.log").wait_exit(), 0);
  launch(copy.string(), {"agent", "--data", agent_.data.string(), "--synthetic"});
  ASSERT_TRUE(status_when([](const StatusFile& s) { return s.device == "bad_config"; }));
  timespec times[2]{{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  int code = -1;
  for (int i = 0; i < 40 && code == -1; ++i) {
    agent_.clock->advance(20s);
    // The program's checks run on its clock; give each move a moment.
    const std::string log = slurp(agent_.data / "varkod.log");
    if (log.find("el ejecutable cambió") != std::string::npos) code = agent_.child->wait_exit();
    else (void)FolderWatch(agent_.data).next(Clock::now() + 250ms);
  }
  EXPECT_EQ(code, 0);
  EXPECT_NE(slurp(agent_.data / "varkod.log").find("el ejecutable cambió: el agente se relanza con el nuevo"),
            std::string::npos);
}

// Every process under the test whose environment holds `secret`.
std::vector<pid_t> holding(const std::string& secret) {
  std::vector<pid_t> out;
  for (const auto& e : fsys::directory_iterator("/proc")) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0 || pid == ::getpid()) continue;
    if (slurp(e.path() / "environ").find(secret) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// `run --public`, enrolled by a token that switches unattended access on and
// with an access password: a viewer opens a session with the password and
// receives the screen; the session is listed in both files; SIGINT leaves
// the public file "stopped".
TEST_F(AgentE2e, RunHostsAnUnattendedSessionAndPublishesIt) {
  prepare("run");
  start(viewer_, "visor", true);
  sign_in(viewer_, "ana@example.test", "clave-ana");
  const fsys::path pub = agent_.dir / "publico.json";
  const std::string password = "s3cret-largo-9";
  const std::string token = "enrol-o1-desatendido";
  const Settings s = settings();
  launch(VARKOD_BIN,
         {"run", "--data", agent_.data.string(), "--api", s.api, "--signal", s.signal, "--root", s.root, "--sig",
          *s.sig, "--tls-pins", *s.tls_pins, "--public", pub.string()},
         {{"VK_UNATTENDED", password}, {"VK_ENROLL_TOKEN", token}});
  auto online = status_when([](const StatusFile& st) { return st.device == "online" && st.helper; });
  ASSERT_TRUE(online);
  EXPECT_EQ(online->enrollment, "org=o1 desatendido=true");
  EXPECT_EQ(online->unattended, true);
  EXPECT_TRUE(online->has_password);
  EXPECT_FALSE(online->error);
  const std::string display = *online->display_id;

  e2e::App& viewer = *viewer_.app;
  viewer.send(R"({"cmd":"connect","session":"v1","target":")" + display + R"(","intent":"control"})");
  EXPECT_EQ(next_state(viewer, "v1", "contraseña"), "contraseña");
  viewer.send(R"({"cmd":"password","session":"v1","password":")" + password + R"("})");
  EXPECT_TRUE(next_state(viewer, "v1", "activa").starts_with("activa"));
  EXPECT_GE(video_records(viewer_.dir / "v.sock", "v1", 2), 2u) << "the host's screen arrives";
  auto listed = status_when([](const StatusFile& st) { return st.sessions.size() == 1; });
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->sessions[0].intent, "control");
  EXPECT_EQ(listed->permissions, (Permissions{true, true})) << "the private X server shows its screen and has XTest";
  FolderWatch pub_watch(agent_.dir);
  ASSERT_TRUE(pub_watch.until([&] { return slurp(pub).find("\"intent\": \"control\"") != std::string::npos; },
                              Clock::now() + e2e::kWait));
  const std::string pub_text = slurp(pub);
  EXPECT_NE(pub_text.find("\"since\": " + std::to_string(listed->sessions[0].since)), std::string::npos) << pub_text;
  EXPECT_NE(pub_text.find("\"linked\": true"), std::string::npos);

  // The secrets reached no child, no file and no output.
  const std::string agent_key = std::string(VARKOD_BIN) + '\0' + "run";
  const auto agents = testing::children_of(::getpid(), agent_key);
  ASSERT_EQ(agents.size(), 1u);
  const auto helpers = testing::children_of(agents[0], std::string(VARKOD_BIN) + '\0' + "helper");
  ASSERT_EQ(helpers.size(), 1u);
  EXPECT_EQ(testing::children_of(helpers[0], VARKO_CAPTURE_HELPER).size(), 1u) << "the capture helper runs";
  EXPECT_TRUE(holding(password).empty());
  EXPECT_TRUE(holding(token).empty());

  agent_.child->signal(SIGINT);
  EXPECT_EQ(agent_.child->wait_exit(), 0);
  auto last = read_status(agent_.data);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->sessions.empty());
  EXPECT_NE(last->device, "online");
  const std::string final_pub = slurp(pub);
  EXPECT_NE(final_pub.find("\"device\": \"stopped\""), std::string::npos) << final_pub;
  EXPECT_NE(final_pub.find("\"sessions\": []"), std::string::npos);
  for (const auto& f : {agent_.dir / "log", agent_.data / "status.json", pub}) {
    const std::string text = slurp(f);
    EXPECT_EQ(text.find(password), std::string::npos) << f;
    EXPECT_EQ(text.find(token), std::string::npos) << f;
  }
}

// Enrolled without unattended access, every session asks for approval: the
// agent refuses it once and never lists it. A token the service does not
// know is reported and the agent still goes online.
TEST_F(AgentE2e, RunRefusesSessionsThatAskForApprovalAndReportsARejectedToken) {
  prepare("aprobacion");
  start(viewer_, "visor", true);
  sign_in(viewer_, "ana@example.test", "clave-ana");
  const Settings s = settings();
  const std::vector<std::string> args{"run",   "--data",   agent_.data.string(), "--api",       s.api,
                                      "--signal", s.signal, "--root",            s.root,      "--sig",
                                      *s.sig,  "--tls-pins", *s.tls_pins,        "--synthetic"};
  launch(VARKOD_BIN, args, {{"VK_ENROLL_TOKEN", "enrol-o1"}});
  auto online = status_when([](const StatusFile& st) { return st.device == "online" && st.helper; });
  ASSERT_TRUE(online);
  EXPECT_EQ(online->enrollment, "org=o1 desatendido=false");
  EXPECT_FALSE(online->has_password);

  e2e::App& viewer = *viewer_.app;
  viewer.send(R"({"cmd":"connect","session":"v1","target":")" + *online->display_id + R"(","intent":"control"})");
  auto refused = viewer.wait([](const json::Value& e) {
    return e2e::is(e, "state") && e2e::str(e, "session") == "v1" && e2e::str(e, "state").starts_with("cerrada");
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(e2e::str(*refused, "state"), "cerrada motivo=Rejected");
  agent_.child->signal(SIGINT);
  EXPECT_EQ(agent_.child->wait_exit(), 0);
  const std::string out = slurp(agent_.dir / "log");
  std::size_t lines = 0;
  for (std::size_t at = out.find("rechazada: pide aprobación (Manual)"); at != std::string::npos;
       at = out.find("rechazada: pide aprobación (Manual)", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_EQ(out.find("activa"), std::string::npos) << "never active";

  // A second run on the same device with a token nobody issued.
  launch(VARKOD_BIN, args, {{"VK_ENROLL_TOKEN", "inventado"}});
  auto rejected = status_when([](const StatusFile& st) { return st.device == "online"; });
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->enroll_rejected, "enroll_token_invalid");
  ASSERT_TRUE(rejected->error);
  EXPECT_TRUE(rejected->error->starts_with("enrolamiento rechazado (enroll_token_invalid): ")) << *rejected->error;
  agent_.child->signal(SIGINT);
  EXPECT_EQ(agent_.child->wait_exit(), 0);
}

}  // namespace
}  // namespace varko::agent
