#include "varko/agent/settings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "varko/agent/pretty_json.hpp"
#include "varko/base/encoding.hpp"
#include "varko/base/files.hpp"
#include "varko/base/test_hooks.hpp"
#include "varko/tls/pinned.hpp"
#ifdef VARKO_TEST_HOOKS
#include "varko/rt/testing/shared_clock.hpp"
#endif

namespace varko::agent {
namespace {

constexpr const char* kPinsRefused = "--tls-pins sólo existe en builds de pruebas; éste usa los pins embebidos";

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

std::optional<std::string> unless_blank(std::string v) {
  if (blank(v)) return std::nullopt;
  return v;
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

// A hook's value: absent, not UTF-8 or blank counts as unset.
std::optional<std::string> hook_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_utf8(std::string_view(v)) || blank(v)) return std::nullopt;
  return std::string(v);
}

#ifdef VARKO_TEST_HOOKS
signal::Tick later(signal::Tick t, rt::Duration d) {
  constexpr std::uint64_t kBillion = 1'000'000'000;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return t;
  const std::uint64_t nanos = t.nanos + static_cast<std::uint64_t>(ns) % kBillion;
  return signal::Tick{t.secs + static_cast<std::uint64_t>(ns) / kBillion + nanos / kBillion,
                      static_cast<std::uint32_t>(nanos % kBillion)};
}
#endif

}  // namespace

Result<Settings, std::string> Settings::of_args(const Args& args, std::filesystem::path data) {
  Settings s;
  s.data = std::move(data);
  VARKO_TRY(s.api, args.get("--api"));
  VARKO_TRY(s.signal, args.get("--signal"));
  VARKO_TRY(s.root, args.get("--root"));
  if (auto sig = args.get("--sig")) s.sig = unless_blank(*sig);
  if (auto pins = args.get("--tls-pins")) {
    s.tls_pins = unless_blank(*pins);
  } else {
    s.tls_pins = hook_value("VK_TLS_PINS");
  }
  if (auto t = trust(s); !t) return err(std::move(t).error());
  return s;
}

std::string encode_config(const Settings& s) {
  json::Value v = json::Value::object();
  v.insert("api", json::Value::string(s.api));
  v.insert("signal", json::Value::string(s.signal));
  v.insert("root", json::Value::string(s.root));
  if (s.sig) v.insert("sig", json::Value::string(*s.sig));
  if (s.tls_pins) v.insert("tls_pins", json::Value::string(*s.tls_pins));
  v.insert("sas_policy_changed", json::Value::boolean(s.sas_policy_changed));
  v.insert("sas_policy_before",
           s.sas_policy_before ? json::Value::number(std::to_string(*s.sas_policy_before)) : json::Value::null());
  return pretty_json(v);
}

Result<Settings, std::string> decode_config(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return err(json::text(v.error()));
  if (!v->is(json::Value::Kind::Object)) return err(std::string("no es un objeto JSON"));
  Settings s;
  auto required = [&](std::string_view name, std::string& out) -> Result<void, std::string> {
    VARKO_TRY(auto t, json_field::text(*v, name));
    if (!t) return err(json_field::missing(name));
    out = std::move(*t);
    return {};
  };
  VARKO_TRY_VOID(required("api", s.api));
  VARKO_TRY_VOID(required("signal", s.signal));
  VARKO_TRY_VOID(required("root", s.root));
  VARKO_TRY(s.sig, json_field::text(*v, "sig"));
  VARKO_TRY(s.tls_pins, json_field::text(*v, "tls_pins"));
  VARKO_TRY(auto changed, json_field::boolean(*v, "sas_policy_changed"));
  if (const json::Value* c = v->find("sas_policy_changed"); c != nullptr && c->is(json::Value::Kind::Null)) {
    return err(std::string("el miembro \"sas_policy_changed\" no es true ni false"));
  }
  s.sas_policy_changed = changed.value_or(false);
  VARKO_TRY(auto before, json_field::u64(*v, "sas_policy_before"));
  if (before && *before > 0xFFFFFFFFu) return err(std::string("el miembro \"sas_policy_before\" no cabe en 32 bits"));
  if (before) s.sas_policy_before = static_cast<std::uint32_t>(*before);
  return s;
}

Result<void, std::string> write_config(const std::filesystem::path& data, const Settings& s) {
  const std::string text = encode_config(s);
  auto w = fs::replace_file(data / "config.json", as_bytes(text), 0600);
  if (!w) return err("config.json: " + fs::text(w.error()));
  return {};
}

Result<proto::Trust, std::string> trust(const Settings& s) {
  auto t = proto::Trust::parse(s.root, s.sig ? std::optional<std::string_view>(*s.sig) : std::nullopt);
  if (!t) return err(proto::text(t.error()));
  return std::move(*t);
}

Result<ProcessHooks, std::string> process_hooks(TestHooks hooks) {
  ProcessHooks out;
  out.hooks = hooks;
  if (hooks == TestHooks::Refused) {
    if (auto refused = refused_test_hook({"VK_TEST_CLOCK", "VK_ICE_ADDRESSES"})) return err(refused->text);
    return out;
  }
#ifdef VARKO_TEST_HOOKS
  if (auto path = hook_value("VK_TEST_CLOCK")) {
    auto clock = rt::testing::SharedClock::open(std::string(trimmed(*path)));
    if (!clock) return err("VK_TEST_CLOCK: " + clock.error());
    out.clock = *clock;
    out.time.tick = [clock = *clock] { return later(signal::Tick::now(), clock->offset()); };
  }
  if (auto addresses = hook_value("VK_ICE_ADDRESSES")) {
    out.ice_addresses = ice_address_list(*addresses);
  }
#endif
  return out;
}

Result<core::CoreConfig, std::string> config(const Settings& s, const ProcessHooks& hooks) {
  VARKO_TRY(auto anchors, trust(s));
  auto c = core::CoreConfig::make(s.data, s.api, s.signal, std::move(anchors));
  c.tuning.local_addresses = hooks.ice_addresses;
  if (s.tls_pins) {
    if (hooks.hooks == TestHooks::Refused) return err(std::string(kPinsRefused));
    // The root of the service's chain comes through SSL_CERT_FILE, which the
    // default verify paths read.
    auto set = tls::parse_pins(trimmed(*s.tls_pins));
    if (!set) return err("--tls-pins: " + tls::text(set.error()));
    auto pinned = tls::Pinned::with(*set);
    if (!pinned) return err("--tls-pins: " + tls::text(pinned.error()));
    c.tls = std::move(*pinned);
  }
  return c;
}

}  // namespace varko::agent
