// The agent's deployment settings: what it needs to reach the service (API
// and signalling URLs, the trust anchors), from the command line of `run` or
// from config.json in the data folder; the check of the trust keys; and the
// engine configuration built from them, where service TLS pins are refused
// unless this is a build for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "varko/agent/args.hpp"
#include "varko/base/result.hpp"
#include "varko/core/core_config.hpp"
#include "varko/proto/trust.hpp"
#include "varko/rt/clock.hpp"
#include "varko/signal/clock.hpp"

namespace varko::agent {

// Holds no secret.
struct Settings {
  std::filesystem::path data;  // not stored: filled in by the caller
  std::string api;
  std::string signal;
  std::string root;
  std::optional<std::string> sig;
  std::optional<std::string> tls_pins;
  bool sas_policy_changed = false;
  std::optional<std::uint32_t> sas_policy_before;

  // From --api, --signal, --root ("falta {name}"), --sig and --tls-pins (a
  // blank value counts as absent; without --tls-pins, VK_TLS_PINS), then
  // the trust keys checked.
  static Result<Settings, std::string> of_args(const Args& args, std::filesystem::path data);
  friend bool operator==(const Settings&, const Settings&) = default;
};

// config.json: one member a line, in field order; `sig` and `tls_pins` left
// out when absent, `sas_policy_before` always written.
std::string encode_config(const Settings& s);
// The reader's error names the member (or the byte where the text broke).
// The data folder is left empty for the caller.
Result<Settings, std::string> decode_config(std::string_view text);
// Writes config.json in the data folder (mode 0600) atomically:
// "config.json: {error}".
Result<void, std::string> write_config(const std::filesystem::path& data, const Settings& s);

Result<proto::Trust, std::string> trust(const Settings& s);

// Whether this program honours the test-only hooks; its main() says so,
// from how it was built.
enum class TestHooks : std::uint8_t { Honoured, Refused };

// What the test-only hooks give every engine of this process: the clock
// (VK_TEST_CLOCK, the file of a clock the test moves) and the only local
// addresses ICE uses (VK_ICE_ADDRESSES). Service pins come per configuration
// (--tls-pins, VK_TLS_PINS, config.json).
struct ProcessHooks {
  TestHooks hooks = TestHooks::Refused;
  rt::ClockHandle clock = rt::system_clock();
  signal::TimeReadings time{};
  std::vector<std::string> ice_addresses;
};
// Reads the hooks once at start; with the hooks refused, VK_TEST_CLOCK or
// VK_ICE_ADDRESSES set is an error ("{hook} sólo existe en builds de
// pruebas"). VK_TLS_PINS is left to the settings.
Result<ProcessHooks, std::string> process_hooks(TestHooks hooks);

// The engine configuration: the data folder as its state folder, the URLs and
// the trust anchors. Pins are refused by builds without the test hooks: "--tls-pins sólo
// existe en builds de pruebas; éste usa los pins embebidos".
Result<core::CoreConfig, std::string> config(const Settings& s, const ProcessHooks& hooks);

}  // namespace varko::agent
