// The fixture of the engine's integration tests: two Cores (two state
// folders, two device keys) against the service stand-in on loopback.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "../../varko-transport/tests/ice/coturn.hpp"
#include "session_harness.hpp"
#include "varko/core/password_guard.hpp"
#include "varko/core/trust_material.hpp"
#include "varko/core/core.hpp"
#include "varko/rt/testing/eventually.hpp"
#include "varko/service/service.hpp"
#include "varko/service/signal_service.hpp"
#include "varko/tls/pinned.hpp"

namespace varko::service {
inline void PrintTo(const SignalService::AuthzAnswer& a, std::ostream* os) {
  *os << "{" << a.sid << " " << (a.ok ? "allowed" : "refused") << " \"" << a.reason << "\"}";
}
}  // namespace varko::service

namespace varko::core {
namespace {

using namespace std::chrono_literals;

class CoreItest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = std::filesystem::temp_directory_path() / ("varko-core-itest-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The service's clock: real time plus what a test moves it ahead.
    service::WallClock now = [this, wall = service::system_wall_clock()] { return wall() + ahead_.load(); };
    svc_ = service::Service::start(rt_.executor(), service::Service::Options{dir_, std::nullopt, std::move(now)});
    sig_ = service::SignalService::attach(*svc_);
  }
  void TearDown() override {
    rt_.block_on(svc_->stop());
    std::filesystem::remove_all(dir_);
  }

  CoreConfig config(const std::string& name) {
    // The signalling half's spare key is trusted as well: tests that revoke
    // it have the service seal leases with it.
    proto::Trust trust{{svc_->root_key().anchor()}, {svc_->sig_key().anchor(), sig_->spare_key()}};
    auto c = CoreConfig::make(dir_ / name, svc_->api_url(), sig_->url(), std::move(trust));
    c.tls = *tls::Pinned::with(*tls::parse_pins(svc_->pin()), svc_->ca_file());
    c.machine = api::Machine{};
    c.tuning.local_addresses = {"127.0.0.1"};
    return c;
  }
  Result<Core, CoreError> start(CoreConfig c, std::optional<Login> login = std::nullopt) {
    return rt_.block_on(Core::start(CoreRuntime{rt_.executor(), rt_.blocking_executor(), rt::system_clock(), nullptr}, std::move(c), std::move(login)));
  }
  // Waits for a status that satisfies `pred`; the last status seen.
  template <class Pred>
  CoreStatus wait_status(const Core& core, Pred pred) {
    auto rx = core.status();
    auto s = rx.borrow();
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!pred(s) && std::chrono::steady_clock::now() < limit) {
      auto changed = rt_.block_on(rt::with_timeout(*rt::system_clock(), 1s, rx.changed()));
      (void)changed;
      s = rx.borrow();
    }
    return s;
  }
  static bool online(const CoreStatus& s) { return std::holds_alternative<device_state::Online>(s.state); }

  void stop(Core& core) {
    core.shutdown();
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (core.running_tasks() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(core.running_tasks(), 0u) << "every task of the Core ended";
    EXPECT_TRUE(std::holds_alternative<device_state::Stopped>(core.status_now().state));
  }

  rt::Runtime rt_{4, 1};
  std::atomic<std::uint64_t> ahead_{0};  // seconds the service's clock is ahead of real time
  std::filesystem::path dir_;
  std::unique_ptr<service::Service> svc_;
  std::shared_ptr<service::SignalService> sig_;
};

}  // namespace
}  // namespace varko::core
