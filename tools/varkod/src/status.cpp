#include "varko/agent/status.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "varko/agent/args.hpp"
#include "varko/agent/pretty_json.hpp"
#include "varko/base/files.hpp"

namespace varko::agent {
namespace {

using json::Value;

Value opt_text(const std::optional<std::string>& t) { return t ? Value::string(*t) : Value::null(); }
Value u64(std::uint64_t n) { return Value::number(std::to_string(n)); }

Value pairing_value(const PairingView& p) {
  Value v = Value::object();
  v.insert("state", Value::string(p.state));
  v.insert("code", opt_text(p.code));
  v.insert("exp", u64(p.exp));
  v.insert("org", opt_text(p.org));
  v.insert("org_name", opt_text(p.org_name));
  v.insert("by", opt_text(p.by));
  v.insert("error", opt_text(p.error));
  return v;
}

// Reading: the member as the wanted type, required or not.
template <class T>
Result<T, std::string> need(Result<std::optional<T>, std::string> r, std::string_view name) {
  if (!r) return err(std::move(r).error());
  if (!*r) return err(json_field::missing(name));
  return std::move(**r);
}

Result<std::optional<PairingView>, std::string> decode_pairing(const Value& top) {
  const Value* v = top.find("pairing");
  if (v == nullptr || v->is(Value::Kind::Null)) return std::optional<PairingView>();
  if (!v->is(Value::Kind::Object)) return err(std::string("el miembro \"pairing\" no es un objeto"));
  PairingView p;
  VARKO_TRY(p.state, need(json_field::text(*v, "state"), "pairing.state"));
  VARKO_TRY(p.code, json_field::text(*v, "code"));
  VARKO_TRY(auto exp, json_field::u64(*v, "exp"));
  p.exp = exp.value_or(0);
  VARKO_TRY(p.org, json_field::text(*v, "org"));
  VARKO_TRY(p.org_name, json_field::text(*v, "org_name"));
  VARKO_TRY(p.by, json_field::text(*v, "by"));
  VARKO_TRY(p.error, json_field::text(*v, "error"));
  return std::optional<PairingView>(std::move(p));
}

Result<std::optional<Permissions>, std::string> decode_permissions(const Value& top) {
  const Value* v = top.find("permissions");
  if (v == nullptr || v->is(Value::Kind::Null)) return std::optional<Permissions>();
  if (!v->is(Value::Kind::Object)) return err(std::string("el miembro \"permissions\" no es un objeto"));
  Permissions p;
  VARKO_TRY(p.screen, need(json_field::boolean(*v, "screen"), "permissions.screen"));
  VARKO_TRY(p.input, need(json_field::boolean(*v, "input"), "permissions.input"));
  return std::optional<Permissions>(p);
}

Result<std::vector<SessionView>, std::string> decode_sessions(const Value& top) {
  std::vector<SessionView> out;
  const Value* v = top.find("sessions");
  if (v == nullptr || v->is(Value::Kind::Null)) return out;
  if (!v->is(Value::Kind::Array)) return err(std::string("el miembro \"sessions\" no es una lista"));
  for (const Value& item : v->items()) {
    if (!item.is(Value::Kind::Object)) return err(std::string("un elemento de \"sessions\" no es un objeto"));
    SessionView s;
    VARKO_TRY(s.sid, need(json_field::text(item, "sid"), "sessions.sid"));
    VARKO_TRY(s.peer, need(json_field::text(item, "peer"), "sessions.peer"));
    VARKO_TRY(s.intent, need(json_field::text(item, "intent"), "sessions.intent"));
    VARKO_TRY(s.since, need(json_field::u64(item, "since"), "sessions.since"));
    out.push_back(std::move(s));
  }
  return out;
}

// 0666 less the process's umask, read without changing it (umask(2) would
// change it for every thread for a moment).
mode_t default_file_mode() {
  static const mode_t mode = [] {
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned m = 0;
        if (std::sscanf(line, "Umask: %o", &m) == 1) {
          mask = static_cast<mode_t>(m);
          break;
        }
      }
      std::fclose(f);
    }
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

std::uint64_t unix_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::string encode_status(const StatusFile& s) {
  Value v = Value::object();
  v.insert("device", Value::string(s.device));
  v.insert("display_id", opt_text(s.display_id));
  v.insert("dev_id", opt_text(s.dev_id));
  v.insert("enrollment", opt_text(s.enrollment));
  v.insert("unattended", s.unattended ? Value::boolean(*s.unattended) : Value::null());
  v.insert("enroll_rejected", opt_text(s.enroll_rejected));
  v.insert("has_password", Value::boolean(s.has_password));
  v.insert("helper", Value::boolean(s.helper));
  v.insert("pairing", s.pairing ? pairing_value(*s.pairing) : Value::null());
  if (s.permissions) {
    Value p = Value::object();
    p.insert("screen", Value::boolean(s.permissions->screen));
    p.insert("input", Value::boolean(s.permissions->input));
    v.insert("permissions", std::move(p));
  } else {
    v.insert("permissions", Value::null());
  }
  v.insert("request_id", u64(s.request_id));
  v.insert("request_error", opt_text(s.request_error));
  v.insert("error", opt_text(s.error));
  Value list = Value::array();
  for (const auto& x : s.sessions) {
    Value e = Value::object();
    e.insert("sid", Value::string(x.sid));
    e.insert("peer", Value::string(x.peer));
    e.insert("intent", Value::string(x.intent));
    e.insert("since", u64(x.since));
    list.push(std::move(e));
  }
  v.insert("sessions", std::move(list));
  return pretty_json(v);
}

Result<StatusFile, std::string> decode_status(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return err(json::text(v.error()));
  if (!v->is(Value::Kind::Object)) return err(std::string("no es un objeto JSON"));
  StatusFile s;
  VARKO_TRY(s.device, need(json_field::text(*v, "device"), "device"));
  VARKO_TRY(s.display_id, json_field::text(*v, "display_id"));
  VARKO_TRY(s.dev_id, json_field::text(*v, "dev_id"));
  VARKO_TRY(s.enrollment, json_field::text(*v, "enrollment"));
  VARKO_TRY(s.unattended, json_field::boolean(*v, "unattended"));
  VARKO_TRY(s.enroll_rejected, json_field::text(*v, "enroll_rejected"));
  VARKO_TRY(s.has_password, need(json_field::boolean(*v, "has_password"), "has_password"));
  VARKO_TRY(s.helper, need(json_field::boolean(*v, "helper"), "helper"));
  VARKO_TRY(s.pairing, decode_pairing(*v));
  VARKO_TRY(s.permissions, decode_permissions(*v));
  VARKO_TRY(auto id, json_field::u64(*v, "request_id"));
  s.request_id = id.value_or(0);
  VARKO_TRY(s.request_error, json_field::text(*v, "request_error"));
  VARKO_TRY(s.error, json_field::text(*v, "error"));
  VARKO_TRY(s.sessions, decode_sessions(*v));
  return s;
}

void write_status(const std::optional<std::filesystem::path>& path, const StatusFile& s) {
  if (!path) return;
  const std::string text = encode_status(s);
  (void)fs::replace_file(*path, as_bytes(text), 0600);
}

std::optional<StatusFile> read_status(const std::filesystem::path& data) {
  auto bytes = fs::read_file(data / "status.json", 1 << 20);
  if (!bytes) return std::nullopt;
  auto s = decode_status(as_text(*bytes));
  if (!s) return std::nullopt;
  return std::move(*s);
}

PublicStatus PublicStatus::of(const StatusFile& s, std::uint64_t ts) {
  PublicStatus p;
  p.device = s.device;
  p.display_id = s.display_id;
  p.linked = s.enrollment.has_value();
  p.has_password = s.has_password;
  p.helper = s.helper;
  for (const auto& x : s.sessions) {
    p.sessions.push_back(PublicSession{x.since, x.intent == "view" || x.intent == "file" ? x.intent : "control"});
  }
  p.version = kVersion;
  p.ts = ts;
  return p;
}

std::string encode_public(const PublicStatus& p) {
  Value v = Value::object();
  v.insert("device", Value::string(p.device));
  v.insert("display_id", opt_text(p.display_id));
  v.insert("linked", Value::boolean(p.linked));
  v.insert("has_password", Value::boolean(p.has_password));
  v.insert("helper", Value::boolean(p.helper));
  Value list = Value::array();
  for (const auto& x : p.sessions) {
    Value e = Value::object();
    e.insert("since", u64(x.since));
    e.insert("intent", Value::string(x.intent));
    list.push(std::move(e));
  }
  v.insert("sessions", std::move(list));
  v.insert("version", Value::string(p.version));
  v.insert("ts", u64(p.ts));
  return pretty_json(v);
}

void write_public(const std::optional<std::filesystem::path>& path, const StatusFile& s,
                  const std::optional<std::string>& device_override) {
  if (!path) return;
  PublicStatus p = PublicStatus::of(s, unix_now());
  if (device_override) {
    p.device = *device_override;
    p.helper = false;
    p.sessions.clear();
  }
  const std::string text = encode_public(p);
  (void)fs::replace_file(*path, as_bytes(text), default_file_mode());
}

Publisher::Wrote Publisher::pass(const StatusFile& snapshot, std::uint64_t seconds) {
  constexpr std::uint64_t kPublicRefresh = 15;
  Wrote w;
  if (!last_ || snapshot != *last_) {
    w.device_changed = !last_ || last_->device != snapshot.device || last_->display_id != snapshot.display_id;
    write_status(status_, snapshot);
    last_ = snapshot;
    w.status = true;
  }
  PublicStatus record = PublicStatus::of(snapshot, 0);
  if (!last_public_ || record != *last_public_ || seconds - last_public_at_ >= kPublicRefresh) {
    write_public(public_, snapshot);
    last_public_ = std::move(record);
    last_public_at_ = seconds;
    w.public_file = true;
  }
  return w;
}

void Shared::notify() {
  std::lock_guard lock(wake_mu_);
  pending_ = true;
  waiters_.notify_all();
}

rt::Task<void> Shared::notified() {
  co_await waiters_.until(wake_mu_, [this] { return pending_; });
  std::lock_guard lock(wake_mu_);
  pending_ = false;
}

}  // namespace varko::agent
