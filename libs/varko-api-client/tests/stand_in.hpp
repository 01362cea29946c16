// Test fixture: the stand-in service on loopback and an API client with this
// device's key pointed at it over the pinned TLS configuration. Both read one
// wall clock that the test sets; the client's deadline runs on a fake clock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "varko/api/client.hpp"
#include "varko/base/encoding.hpp"
#include "varko/device/software_key.hpp"
#include "varko/proto/cose.hpp"
#include "varko/proto/proof.hpp"
#include "varko/service/service.hpp"

namespace varko::api::testing {

inline constexpr std::int64_t kWallStart = 1'800'000'000;

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("varko-api-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    service::Service::Options o;
    o.dir = dir_;
    o.now = [this] { return static_cast<std::uint64_t>(wall_.load()); };
    svc_ = service::Service::start(rt_.executor(), std::move(o));
    key_ = std::make_shared<varko::device::SoftwareKey>(*varko::device::SoftwareKey::generate());
    client_ = make_client(svc_->api_url());
  }

  void TearDown() override {
    client_.reset();
    rt_.block_on(svc_->stop());
    EXPECT_EQ(svc_->server().open_connections(), 0u);
    svc_.reset();
    std::filesystem::remove_all(dir_);
  }

  tls::Pinned pinned(std::optional<tls::PinSet> pins = std::nullopt) {
    auto p = tls::Pinned::with(pins ? *pins : *tls::parse_pins(svc_->pin()), svc_->ca_file());
    EXPECT_TRUE(p.ok());
    return *p;
  }

  std::shared_ptr<ApiClient> make_client(std::string_view base, std::optional<tls::PinSet> pins = std::nullopt) {
    ApiClient::Options o;
    o.clock = clock_;
    o.system_seconds = [this] { return wall_.load(); };
    auto c = ApiClient::with_tls(rt_.executor(), base, key_, pinned(pins), o);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }

  template <class T>
  T run(rt::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  // The device as the service knows it after a registration.
  void register_with_service() {
    svc_->with_state([&](service::State& st) {
      service::Device d;
      d.dev_id = key_->dev_id();
      d.spki.assign(key_->spki_der().begin(), key_->spki_der().end());
      d.display_id = st.next_display_id++;
      st.devices[d.dev_id] = d;
    });
  }

  // The claims of a proof the service received (checked with this key).
  proto::PoP proof_of(const service::Seen& seen) {
    auto bytes = base64url_decode(seen.pop);
    EXPECT_TRUE(bytes.has_value());
    auto parsed = proto::cose::Parsed::parse(*bytes, proto::cose::kAlgEs256);
    EXPECT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed->verify_es256(key_->spki_der()).ok());
    return *parsed->claims<proto::PoP>();
  }

  static Call get(std::string path, Auth auth = Auth::pop_only()) {
    Call c;
    c.method = http::verb::get;
    c.method_name = "GET";
    c.path = std::move(path);
    c.auth = std::move(auth);
    return c;
  }

  static service::Canned canned(unsigned status, std::string body = "{}", bool nonce = true,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
    return service::Canned{status, std::move(body), std::move(headers), nonce, false};
  }

  rt::Runtime rt_{2, 1};
  std::atomic<std::int64_t> wall_{kWallStart};
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  std::filesystem::path dir_;
  std::unique_ptr<service::Service> svc_;
  std::shared_ptr<varko::device::SoftwareKey> key_;
  std::shared_ptr<ApiClient> client_;
};

}  // namespace varko::api::testing
