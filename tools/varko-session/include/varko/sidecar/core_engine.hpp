// The sidecar's engine and desktop: the session engine's Core behind the
// sidecar's Engine, and the X11 platform behind its HostPlatform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varko/core/video.hpp"
#include "varko/host/factory.hpp"
#include "varko/input/system.hpp"
#include "varko/rt/clock.hpp"
#include "varko/signal/clock.hpp"
#include "varko/sidecar/config.hpp"
#include "varko/sidecar/engine.hpp"
#include "varko/sidecar/host_files.hpp"
#include "varko/tls/pinned.hpp"

namespace varko::sidecar {

// What every engine of this process starts with.
struct EngineSettings {
  std::filesystem::path data;
  std::string api;
  std::string signal;
  std::string root;
  std::optional<std::string> sig;
  bool relay = false;
  // The service's TLS configuration; none: the built-in pins.
  std::optional<tls::Pinned> tls;
  // The only local addresses ICE uses; empty: every interface.
  std::vector<std::string> ice_addresses;
  // The desktop of hosted sessions.
  std::shared_ptr<core::HostFactory> factory;
  // The time of this process: the clock of its timers and the readings by
  // which its trusted clock counts elapsed time.
  rt::ClockHandle clock = rt::system_clock();
  signal::TimeReadings time{};

  static EngineSettings of(const Config& config);
};

// Whether this program honours the test-only hooks (varko/base/test_hooks.hpp);
// its main() says so, from how it was built.
enum class TestHooks : std::uint8_t { Honoured, Refused };

// The settings the test-only hooks carry: VK_TLS_PINS (the service's pins;
// its root comes through SSL_CERT_FILE), VK_ICE_ADDRESSES (a comma-separated
// list of the only local addresses ICE may use) and VK_TEST_CLOCK (the file of
// an rt::testing::SharedClock, through which the test that started this
// program moves its time forward instead of waiting for it: timers, password
// back-off). Blank values count as absent. With the hooks refused, any of
// them set is an error: the program must not start.
Result<void, SessionError> apply_test_environment(EngineSettings& settings, TestHooks hooks);

// Starts a Core per login with the settings.
class CoreStarter final : public EngineStarter {
 public:
  CoreStarter(rt::Executor ex, rt::Executor blocking, rt::ClockHandle clock, EngineSettings settings);
  rt::Task<Result<std::shared_ptr<Engine>, core::CoreError>> start(Login login) override;

 private:
  rt::Executor ex_;
  rt::Executor blocking_;
  rt::ClockHandle clock_;
  EngineSettings settings_;
};

// The X11 desktop: the display's control state and a trial capture.
class X11Desktop final : public HostPlatform {
 public:
  explicit X11Desktop(rt::ClockHandle clock);
  rt::Task<ControlAccess> probe_control() override;
  std::optional<CaptureProblem> probe_capture() override;
  // X11 has no permission prompt: this only takes the state again.
  void request_control() override;

 private:
  input::system::Probes probes_;
};

// The host factory of hosted sessions: the X11 screen through the capture
// helper, X11 input and the system clipboard; received files go to the
// download folder when one is given.
// The host log: one line per choice of the factory and per received file.
host::LogFn host_log();
// The real desktop's factory; received files go to `files` when there is a
// download folder, otherwise every file is refused.
std::shared_ptr<core::HostFactory> x11_factory(const std::optional<HostFiles>& files, host::LogFn log);

}  // namespace varko::sidecar
