// The stand-in's HTTPS front over real TLS on loopback, and its program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "varko/base/files.hpp"
#include "varko/api/http_date.hpp"
#include "varko/base/json.hpp"
#include "varko/service/service.hpp"

namespace varko::service {
namespace {

using boost::asio::ip::tcp;

std::filesystem::path service_temp_dir() {
  auto d = std::filesystem::temp_directory_path() /
           ("varko-servicio-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(d);
  return d;
}

// Sends the requests in order on one pinned TLS connection.
rt::Task<std::vector<Response>> exchange(tls::Pinned pinned, std::uint16_t port, std::vector<Request> requests) {
  TlsStream s(co_await boost::asio::this_coro::executor, pinned.context());
  co_await s.next_layer().async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                                        boost::asio::use_awaitable);
  EXPECT_TRUE(pinned.prepare(s.native_handle(), "127.0.0.1").ok());
  co_await s.async_handshake(boost::asio::ssl::stream_base::client, boost::asio::use_awaitable);
  boost::beast::flat_buffer buf;
  std::vector<Response> out;
  for (auto& req : requests) {
    req.set(http::field::host, "127.0.0.1");
    req.prepare_payload();
    co_await http::async_write(s, req, boost::asio::use_awaitable);
    Response res;
    co_await http::async_read(s, buf, res, boost::asio::use_awaitable);
    out.push_back(std::move(res));
  }
  co_return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = service_temp_dir();
    svc_ = Service::start(rt_.executor(), Service::Options{dir_, std::nullopt, system_wall_clock()});
  }
  void TearDown() override {
    rt_.block_on(svc_->stop());
    EXPECT_EQ(svc_->server().open_connections(), 0u);
    svc_.reset();
    std::filesystem::remove_all(dir_);
  }
  tls::Pinned pinned() {
    auto p = tls::Pinned::with(*tls::parse_pins(svc_->pin()), svc_->ca_file());
    EXPECT_TRUE(p.ok());
    return *p;
  }

  rt::Runtime rt_{2, 1};
  std::filesystem::path dir_;
  std::unique_ptr<Service> svc_;
};

TEST_F(ServerTest, RoutesByMethodAndPathOnOneKeptAliveConnection) {
  svc_->server().route(http::verb::post, "/v1/eco", [](const Request& req) -> rt::Task<Response> {
    co_return json_response(http::status::ok, req.body());
  });
  std::vector<Request> reqs;
  reqs.emplace_back(http::verb::post, "/v1/eco?x=1", 11, R"({"a":1})");
  reqs.emplace_back(http::verb::get, "/v1/eco", 11);
  reqs.emplace_back(http::verb::get, "/nada", 11);
  auto res = rt_.block_on(exchange(pinned(), svc_->server().port(), std::move(reqs)));
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[0].result_int(), 200u);
  EXPECT_EQ(res[0].body(), R"({"a":1})");
  EXPECT_EQ(res[1].result_int(), 404u);
  EXPECT_EQ(res[2].result_int(), 404u);
  EXPECT_EQ(res[2].body(), R"({"error":"not_found"})");
  EXPECT_EQ(svc_->server().requests(), 3u);
}

TEST_F(ServerTest, InfoNamesTheServiceAndItsAnchors) {
  svc_->set_info("signal", "wss://127.0.0.1:1/v1/signal");
  auto info = json::parse(svc_->info_json());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->find("api")->as_string(), svc_->api_url());
  EXPECT_EQ(info->find("pins")->as_string().size(), 44u);
  auto root = proto::parse_key(proto::kRootOption, info->find("root")->as_string());
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, svc_->root_key().anchor());
  EXPECT_TRUE(proto::parse_key(proto::kSigOption, info->find("sig")->as_string()).ok());
  EXPECT_EQ(info->find("admin")->as_string(), svc_->admin_token());
  EXPECT_EQ(info->find("signal")->as_string(), "wss://127.0.0.1:1/v1/signal");
  auto ca = fs::read_file(info->find("ca_file")->as_string(), 1 << 16);
  ASSERT_TRUE(ca.ok());
  EXPECT_EQ(as_text(*ca), svc_->server().ca().cert_pem());
}

// What a program started by a test does: the stand-in's root through
// OpenSSL's SSL_CERT_FILE, its pin from the test hook. The built-in
// configuration keeps its compiled pins whatever the environment says.
TEST_F(ServerTest, TestProgramsTakeTheStandInFromTheEnvironment) {
  ::setenv("SSL_CERT_FILE", svc_->ca_file().c_str(), 1);
  ::setenv("VK_TLS_PINS", svc_->pin().c_str(), 1);
  auto production = tls::Pinned::production();
  auto pinned = tls::Pinned::with(*tls::parse_pins(svc_->pin()));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("VK_TLS_PINS");
  ASSERT_TRUE(production.ok());
  EXPECT_NE(production->pins(), *tls::parse_pins(svc_->pin()));
  ASSERT_TRUE(pinned.ok());
  std::vector<Request> reqs;
  reqs.emplace_back(http::verb::get, "/", 11);
  auto res = rt_.block_on(exchange(*pinned, svc_->server().port(), std::move(reqs)));
  EXPECT_EQ(res.at(0).result_int(), 404u);
}

// The fault switches of a service in another process.
TEST_F(ServerTest, AdminEndpointSetsFaults) {
  auto admin = [&](std::string token, std::string body) {
    Request r{http::verb::post, "/_admin/faults", 11, std::move(body)};
    r.set(http::field::authorization, "Bearer " + token);
    return r;
  };
  std::vector<Request> reqs;
  reqs.push_back(admin("otro", "{}"));
  reqs.push_back(admin(svc_->admin_token(), R"({"canned":[{"status":503,"headers":[["Retry-After","120"]]},)"
                                            R"({"status":404,"body":"<html></html>","nonce":false}],"date_skew":30})"));
  reqs.push_back(admin(svc_->admin_token(), R"({"canned":[{"status":503,"headers":[["solo-uno"]]}]})"));
  reqs.emplace_back(http::verb::get, "/v1/lo-que-sea", 11);
  reqs.emplace_back(http::verb::post, "/v1/auth/login", 11, "{}");
  reqs.emplace_back(http::verb::post, "/v1/auth/login", 11, "{}");
  auto res = rt_.block_on(exchange(pinned(), svc_->server().port(), std::move(reqs)));
  ASSERT_EQ(res.size(), 6u);
  EXPECT_EQ(res[0].result_int(), 401u);
  EXPECT_EQ(res[1].result_int(), 200u);
  EXPECT_EQ(res[2].result_int(), 400u);
  EXPECT_EQ(res[3].result_int(), 503u);
  EXPECT_EQ(res[3][http::field::retry_after], "120");
  EXPECT_EQ(res[3].count("VK-Nonce"), 1u);
  EXPECT_EQ(res[4].result_int(), 404u);
  EXPECT_EQ(res[4].body(), "<html></html>");
  EXPECT_EQ(res[4].count("VK-Nonce"), 0u);
  EXPECT_EQ(res[5].result_int(), 400u);  // the service's own answer again
  auto date = api::parse_http_date(std::string(res[5][http::field::date]));
  ASSERT_TRUE(date.has_value());
  EXPECT_GE(*date, svc_->now() + 29);

  auto old = pinned();
  std::vector<Request> flip;
  flip.push_back(admin(svc_->admin_token(), R"({"unpinned_key":true})"));
  rt_.block_on(exchange(old, svc_->server().port(), std::move(flip)));
  std::vector<Request> one;
  one.emplace_back(http::verb::get, "/", 11);
  EXPECT_THROW(rt_.block_on(exchange(old, svc_->server().port(), std::move(one))), boost::system::system_error);
}

// A pairing code claimed through the admin endpoint, as a person of the
// organisation does in its console.
TEST_F(ServerTest, AdminEndpointClaimsAPairingCode) {
  const std::uint64_t exp = svc_->now() + 600;
  svc_->with_state([&](State& st) { st.pairings["d1"] = Pairing{"424242", exp, {}, {}, {}}; });
  auto claim = [&](std::string token, std::string body) {
    Request r{http::verb::post, "/_admin/pairing/claim", 11, std::move(body)};
    r.set(http::field::authorization, "Bearer " + token);
    return r;
  };
  std::vector<Request> reqs;
  reqs.push_back(claim("otro", R"({"code":"424242","org":"o1"})"));
  reqs.push_back(claim(svc_->admin_token(), R"({"code":"999999","org":"o1"})"));
  reqs.push_back(claim(svc_->admin_token(), R"({"org":"o1"})"));
  reqs.push_back(claim(svc_->admin_token(), R"({"code":"424242","org":"o1","by":"ana@example.test"})"));
  auto res = rt_.block_on(exchange(pinned(), svc_->server().port(), std::move(reqs)));
  ASSERT_EQ(res.size(), 4u);
  EXPECT_EQ(res[0].result_int(), 401u);
  EXPECT_EQ(res[1].result_int(), 404u);
  EXPECT_EQ(res[2].result_int(), 400u);
  EXPECT_EQ(res[3].result_int(), 200u);
  svc_->with_state([](State& st) {
    const auto& p = st.pairings["d1"];
    EXPECT_EQ(p.org + "|" + p.org_name + "|" + p.by, "o1|o1|ana@example.test");
  });
}

// The program writes its info file, serves both halves, and ends on SIGTERM.
TEST(ServiceProgram, WritesItsInfoAndStopsOnSigterm) {
  auto dir = service_temp_dir();
  auto info = dir / "servicio.json";
  auto ice = dir / "ice.json";
  const std::string_view ice_text = R"([{"urls":["turn:127.0.0.1:3478?transport=udp"],"username":"u","credential":"c"}])";
  ASSERT_TRUE(fs::replace_file(ice, as_bytes(ice_text), 0600).ok());
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err_pipe[1], 2);
    ::close(err_pipe[0]);
    ::execl(VARKO_SERVICE_PROGRAM, VARKO_SERVICE_PROGRAM, "--info", info.c_str(), "--ice", ice.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  // The program announces itself on standard error once the file is in place.
  std::string said;
  char c;
  while (said.find('\n') == std::string::npos && ::read(err_pipe[0], &c, 1) == 1) said += c;
  EXPECT_NE(said.find("servicio de prueba en https://127.0.0.1:"), std::string::npos) << said;
  auto text = fs::read_file(info, 1 << 16);
  ASSERT_TRUE(text.ok());
  auto v = json::parse(as_text(*text));
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->find("api"), nullptr);
  EXPECT_EQ(said, "servicio de prueba en " + v->find("api")->as_string() + "\n");
  ASSERT_NE(v->find("signal"), nullptr);
  const std::string api = v->find("api")->as_string();
  EXPECT_EQ(v->find("signal")->as_string(), "wss://" + api.substr(std::string_view("https://").size()) + "/v1/signal");

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(err_pipe[0]);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varko::service
