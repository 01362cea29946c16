// The service clients give back no memory that still holds a secret: the
// sign-in password and the enrolment token on their way out (the JSON text,
// the request's buffers), the access token in a bearer header and in HELLO,
// and the tokens of an answer (the buffers it is read into and its parsed
// text). Every C++ deallocation of this test program is searched for the
// secret (free_scan.hpp). The stand-in runs as a program of its own, so that
// every block freed here is the clients'.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "../../../libs/varko-peer/tests/free_scan.hpp"
#include "varko/api/client.hpp"
#include "varko/api/device.hpp"
#include "varko/api/identity.hpp"
#include "varko/base/files.hpp"
#include "varko/base/json.hpp"
#include "varko/base/json_write.hpp"
#include "varko/device/clock.hpp"
#include "varko/device/device_key.hpp"
#include "varko/device/software_key.hpp"
#include "varko/proto/keys.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/rt/testing/eventually.hpp"
#include "varko/signal/signal_client.hpp"
#include "varko/signal/task.hpp"
#include "varko/signal/wss.hpp"

namespace varko::service {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "una-clave-de-usuario-larga";
constexpr std::string_view kEnrollToken = "enrol-token-de-la-organizacion";
constexpr std::string_view kAccess = "at_token-de-acceso-de-prueba";
constexpr std::string_view kRefresh = "rt_token-de-refresco-de-prueba";

class SecretWipe : public ::testing::Test {
 public:
  void SetUp() override {
    if (!VARKO_FREE_SCAN) GTEST_SKIP() << "the sanitizer's runtime owns the allocation functions";
    dir_ = std::filesystem::temp_directory_path() / ("varko-secretos-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    start_service();
    key_ = *device::open_device_key(dir_);
    api::DeviceInfo device;
    device.fp = json::Value::object();
    device.build = api::BuildInfo{"0.1.0", "abc", "dev"};
    auto registered = rt_.block_on(client()->register_device(device));
    ASSERT_TRUE(registered.ok()) << text(registered.error());
    info_ = device;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void start_service() {
    const auto file = dir_ / "servicio.json";
    int err_pipe[2];
    ASSERT_EQ(::pipe(err_pipe), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(err_pipe[1], 2);
      ::close(err_pipe[0]);
      ::execl(VARKO_SERVICE_PROGRAM, VARKO_SERVICE_PROGRAM, "--info", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    // The program says where it serves once its info file is in place.
    char c;
    while (::read(err_pipe[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(err_pipe[0]);
    auto bytes = fs::read_file(file, 1 << 16);
    ASSERT_TRUE(bytes.ok());
    auto v = json::parse(as_text(*bytes));
    ASSERT_TRUE(v.ok());
    api_url_ = v->find("api")->as_string();
    signal_url_ = v->find("signal")->as_string();
    pins_ = v->find("pins")->as_string();
    ca_file_ = v->find("ca_file")->as_string();
    admin_ = v->find("admin")->as_string();
    root_ = v->find("root")->as_string();
  }

  tls::Pinned pinned() const { return *tls::Pinned::with(*tls::parse_pins(pins_), ca_file_); }
  std::shared_ptr<api::ApiClient> client() const {
    return *api::ApiClient::with_tls(rt_.executor(), api_url_, key_, pinned());
  }

  // The next `n` requests, whatever they are, get `body` with status 200.
  void answer_next(int n, const std::string& body) {
    std::string faults = R"({"canned":[)";
    for (int i = 0; i < n; ++i) {
      if (i > 0) faults += ',';
      faults += R"({"status":200,"body":)";
      json::write_string(faults, body);
      faults += '}';
    }
    faults += "]}";
    api::Call call = api::Call::post_body("/_admin/faults", faults, "application/json");
    call.headers.emplace_back("Authorization", "Bearer " + admin_);
    auto r = rt_.block_on(client()->send(call));
    ASSERT_TRUE(r.ok() && r->status == 200);
  }
  std::string tokens_answer() const {
    return R"({"access_token":")" + std::string(kAccess) + R"(","refresh_token":")" + std::string(kRefresh) +
           R"(","expires_in":3600,"token_type":"Bearer","dev_id":")" + key_->dev_id() + R"("})";
  }

  // A HELLO with the access token, refused by the service, and the client's
  // end.
  void hello_with_token() {
    rt::TaskGroup group(rt_.executor());
    auto mono = device::MonotonicClock::open(key_, dir_ / "clock.hwm", std::make_unique<device::SystemTimeSource>());
    auto root = proto::parse_key(proto::kRootOption, root_);
    auto ring = std::make_shared<signal::SharedKeyRing>(proto::KeyRing({*root}));
    signal::SignedClock clock(std::move(*mono), ring, signal::TimeReadings{});
    auto cfg = signal::client::Config::make(signal_url_, "prueba-1", ring, clock);
    cfg.token = SecretBytes(kAccess);
    cfg.dialer = signal::wss_dialer(pinned());
    auto [sc, events] = signal::SignalClient::start(group, std::move(cfg), key_);
    for (;;) {
      auto e = rt_.block_on(rt::with_timeout(*rt::system_clock(), 10s, events.receive())).value_or(std::nullopt);
      ASSERT_TRUE(e.has_value()) << "no answer to HELLO";
      if (std::holds_alternative<signal::client::ev::Stopped>(*e)) break;
    }
    sc.shutdown();
    ASSERT_TRUE(rt::testing::eventually([&] { return group.running() == 0; }));
  }

  mutable rt::Runtime rt_{2};
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string api_url_, signal_url_, pins_, ca_file_, admin_, root_;
  device::DeviceKeyHandle key_;
  api::DeviceInfo info_;
};

TEST_F(SecretWipe, ClientsLeaveNoSecretInFreedMemory) {
  const struct Row {
    const char* name;
    std::string_view secret;
    int canned;  // requests answered with the tokens
    std::function<void(SecretWipe&)> run;
  } rows[] = {
      {"sign-in password", kPassword, 1,
       [](SecretWipe& t) {
         auto s = t.rt_.block_on(t.client()->login_password("ana@example.test", SecretBytes(kPassword), std::nullopt));
         EXPECT_TRUE(s.ok());
       }},
      {"enrolment token", kEnrollToken, 0,
       [](SecretWipe& t) { (void)t.rt_.block_on(t.client()->register_with_token(t.info_, SecretBytes(kEnrollToken))); }},
      {"bearer token and the answer's tokens", kAccess, 1,
       [](SecretWipe& t) {
         api::identity::Session signed_in;
         signed_in.access_token = SecretBytes(kAccess);
         auto s = t.rt_.block_on(t.client()->bind_device(signed_in));
         EXPECT_TRUE(s.ok());
       }},
      {"refresh token, sent and answered", kRefresh, 1,
       [](SecretWipe& t) {
         auto s = t.rt_.block_on(t.client()->refresh(SecretBytes(kRefresh)));
         EXPECT_TRUE(s.ok());
       }},
      {"HELLO", kAccess, 0, [](SecretWipe& t) { t.hello_with_token(); }},
  };
  const std::string answer = tokens_answer();
  for (const Row& row : rows) {
    if (row.canned > 0) answer_next(row.canned, answer);
    g_scan_leaked = 0;
    g_scan = row.secret;
    row.run(*this);
    g_scan = std::string_view();
    EXPECT_EQ(g_scan_leaked.load(), 0) << row.name;
  }
}

}  // namespace
}  // namespace varko::service
