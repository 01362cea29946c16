// Peer messages: the control family, the access password, monitors and the
// hello negotiation. Including this header gives every family (input,
// clipboard, file, datagram) as well.
//
// Every message is a one-entry CBOR map {variant: record}, canonical and read
// strictly: every field is required, unknown or repeated keys are refused,
// and the input must be exactly the canonical encoding of what it decodes to.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varko/base/json.hpp"
#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"
#include "varko/peer/message.hpp"
#include "varko/peer/wire_error.hpp"

namespace varko::peer {

using proto::field;

// ---- Password ----

// An access password. The text lives in wiping storage: every copy is wiped
// on its own when it is dropped, spare capacity included, also on the error
// paths of decoding. It has no printable form at all: no operator<<, no
// formatter, no text() free function; only `view()` reads it.
class Password {
 public:
  Password() = default;
  explicit Password(std::string_view text) : bytes_(text) {}
  // Takes the text over and wipes the string it came from, spare capacity
  // included.
  static Password take(std::string&& text);
  explicit Password(SecretBytes&& bytes) noexcept : bytes_(std::move(bytes)) {}

  Password(const Password& other) : bytes_(other.bytes_.clone()) {}
  Password& operator=(const Password& other) {
    if (this != &other) bytes_ = other.bytes_.clone();
    return *this;
  }
  Password(Password&&) noexcept = default;
  Password& operator=(Password&&) noexcept = default;
  ~Password() = default;

  std::string_view view() const noexcept { return bytes_.view(); }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_.bytes(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

  // Constant-time.
  friend bool operator==(const Password& a, const Password& b) noexcept { return a.bytes_ == b.bytes_; }
  friend std::ostream& operator<<(std::ostream&, const Password&) = delete;

 private:
  SecretBytes bytes_;
};

}  // namespace varko::peer

namespace varko::proto {
template <>
struct Codec<peer::Password> {
  static void encode(cbor::Writer& w, const peer::Password& v) { w.text(v.view()); }
  static bool decode(cbor::Reader& r, peer::Password& v) {
    std::string_view s;
    if (!r.text_view(s)) return false;
    v = peer::Password(s);
    return true;
  }
};
}  // namespace varko::proto

namespace varko::json {
// A password inside a strict JSON record: a JSON string.
template <>
struct Codec<peer::Password> {
  static bool read(const Value& v, peer::Password& out, Context& c) {
    if (!v.is(Value::Kind::String)) return c.fail("se esperaba un texto");
    out = peer::Password(std::string_view(v.as_string()));
    return true;
  }
};
}  // namespace varko::json

namespace varko::peer {

// ---- enumerations (travel as their wire text) ----

enum class Role : std::uint8_t { Viewer, Host };
enum class Intent : std::uint8_t { Control, View, File };
enum class AuthMethod : std::uint8_t { Password };
enum class AuthReason : std::uint8_t { Ok, Bad, Backoff, Locked, Unavailable };
enum class QuotaResource : std::uint8_t { File };

constexpr std::array<std::string_view, 2> wire_names(Role) { return {"viewer", "host"}; }
constexpr std::array<std::string_view, 3> wire_names(Intent) { return {"control", "view", "file"}; }
constexpr std::array<std::string_view, 1> wire_names(AuthMethod) { return {"password"}; }
constexpr std::array<std::string_view, 5> wire_names(AuthReason) {
  return {"ok", "bad", "backoff", "locked", "unavailable"};
}
constexpr std::array<std::string_view, 1> wire_names(QuotaResource) { return {"file"}; }

// The wire text of a value ("backoff"); also its JSON form, as a JSON string.
using proto::from_wire_name;
using proto::wire_name;

// ---- records ----

// One display of the host, as `ready` announces it and `Screen` reports it.
struct Monitor {
  std::uint32_t id = 0;
  std::int32_t x = 0;  // desktop coordinates, -1048576..1048576
  std::int32_t y = 0;
  std::uint32_t w = 0;  // desktop units, 1..16384
  std::uint32_t h = 0;
  std::uint32_t scale = 100;  // device pixels per desktop unit, percent, 50..400
  bool primary = false;

  static constexpr auto fields() {
    return std::tuple{field("id", &Monitor::id), field("x", &Monitor::x),         field("y", &Monitor::y),
                      field("w", &Monitor::w),   field("h", &Monitor::h),         field("scale", &Monitor::scale),
                      field("primary", &Monitor::primary)};
  }
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct Hello {
  static constexpr std::string_view wire_name = "hello";
  std::uint64_t v = 0;
  std::uint64_t min_v = 0;
  Role role = Role::Viewer;
  std::vector<std::string> caps;  // at most 32, each 1..32 bytes, strictly increasing
  std::string build;              // at most 64 bytes

  // A side's own hello: caps copied, sorted bytewise and freed of repeats;
  // version 1 only. Checks no limit (the frame writer does).
  static Hello create(Role role, std::span<const std::string_view> caps, std::string_view build);

  static constexpr auto fields() {
    return std::tuple{field("v", &Hello::v), field("min_v", &Hello::min_v), field("role", &Hello::role),
                      field("caps", &Hello::caps), field("build", &Hello::build)};
  }
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Challenge {
  static constexpr std::string_view wire_name = "challenge";
  std::vector<AuthMethod> methods;  // 1..4 entries
  static constexpr auto fields() { return std::tuple{field("methods", &Challenge::methods)}; }
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

struct Auth {
  static constexpr std::string_view wire_name = "auth";
  Password password;  // 1..256 bytes
  static constexpr auto fields() { return std::tuple{field("password", &Auth::password)}; }
  friend bool operator==(const Auth&, const Auth&) = default;
};

struct AuthResult {
  static constexpr std::string_view wire_name = "auth_result";
  bool ok = false;  // true exactly when reason is Ok
  AuthReason reason = AuthReason::Ok;
  std::uint64_t retry_s = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &AuthResult::ok), field("reason", &AuthResult::reason),
                      field("retry_s", &AuthResult::retry_s)};
  }
  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};

struct Ready {
  static constexpr std::string_view wire_name = "ready";
  Intent intent = Intent::Control;
  bool wm = false;
  std::uint64_t file_mb = 0;
  bool clipboard = false;
  std::vector<Monitor> mons;  // at most kMaxMonitors
  static constexpr auto fields() {
    return std::tuple{field("intent", &Ready::intent), field("wm", &Ready::wm), field("file_mb", &Ready::file_mb),
                      field("clipboard", &Ready::clipboard), field("mons", &Ready::mons)};
  }
  friend bool operator==(const Ready&, const Ready&) = default;
};

// The most monitors that one `ready` may announce.
inline constexpr std::size_t kMaxMonitors = 16;

struct MonSelect {
  static constexpr std::string_view wire_name = "mon_select";
  std::uint32_t mon = 0;
  static constexpr auto fields() { return std::tuple{field("mon", &MonSelect::mon)}; }
  friend bool operator==(const MonSelect&, const MonSelect&) = default;
};

struct KeyReq {
  static constexpr std::string_view wire_name = "key_req";
  std::uint32_t mon = 0;
  static constexpr auto fields() { return std::tuple{field("mon", &KeyReq::mon)}; }
  friend bool operator==(const KeyReq&, const KeyReq&) = default;
};

struct CursorShape {
  static constexpr std::string_view wire_name = "cursor_shape";
  std::uint32_t id = 0;
  std::uint32_t w = 0;  // 1..96
  std::uint32_t h = 0;
  std::uint32_t hx = 0;  // < w
  std::uint32_t hy = 0;  // < h
  Bytes rgba;            // w * h * 4 bytes
  static constexpr auto fields() {
    return std::tuple{field("id", &CursorShape::id), field("w", &CursorShape::w),   field("h", &CursorShape::h),
                      field("hx", &CursorShape::hx), field("hy", &CursorShape::hy), field("rgba", &CursorShape::rgba)};
  }
  friend bool operator==(const CursorShape&, const CursorShape&) = default;
};

struct Quota {
  static constexpr std::string_view wire_name = "quota";
  QuotaResource res = QuotaResource::File;
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  static constexpr auto fields() {
    return std::tuple{field("res", &Quota::res), field("used", &Quota::used), field("limit", &Quota::limit)};
  }
  friend bool operator==(const Quota&, const Quota&) = default;
};

struct Bye {
  static constexpr std::string_view wire_name = "bye";
  std::string reason;  // 1..64 bytes
  static constexpr auto fields() { return std::tuple{field("reason", &Bye::reason)}; }
  friend bool operator==(const Bye&, const Bye&) = default;
};

// The control stream's family, both ways.
using ControlMsg =
    std::variant<Hello, Challenge, Auth, AuthResult, Ready, MonSelect, KeyReq, CursorShape, Quota, Bye>;

template <>
struct MessageFamily<ControlMsg> {
  static constexpr std::size_t kFrameLimit = 65536;
  static constexpr bool kHoldsSecrets = true;  // auth carries the password
};

Result<void, WireError> validate(const ControlMsg& m);

// ---- hello negotiation ----

inline constexpr std::uint64_t kProtocolVersion = 1;

// Capability names.
inline constexpr std::string_view kCapClipText = "clip_text";
inline constexpr std::string_view kCapCursor = "cursor";
inline constexpr std::string_view kCapFile = "file";
inline constexpr std::string_view kCapKeyReq = "key_req";
inline constexpr std::string_view kCapMultimon = "multimon";
inline constexpr std::string_view kCapSas = "sas";
// Names the operating system this build runs on; the peer reads the text
// after "os." to know how our keys map.
#if defined(__APPLE__)
inline constexpr std::string_view kCapOs = "os.macos";
#else
inline constexpr std::string_view kCapOs = "os.linux";
#endif

// The capabilities a side offers: all of them for a viewer; for a host, "sas"
// only when its input sink can perform the secure attention sequence.
std::vector<std::string_view> own_caps(Role role, bool sas_supported);

struct Negotiated {
  std::uint64_t v = 0;
  std::vector<std::string> caps;  // offered by both, sorted bytewise, no repeats
  std::optional<std::string> peer_os;

  // Exact byte match against the agreed capabilities.
  bool has(std::string_view name) const;
  friend bool operator==(const Negotiated&, const Negotiated&) = default;
};

struct NegotiateError {
  enum class Kind : std::uint8_t { VersionMismatch, SameRole };
  Kind kind = Kind::SameRole;
  std::uint64_t own_v = 0, own_min_v = 0, peer_v = 0, peer_min_v = 0;  // VersionMismatch
  friend bool operator==(const NegotiateError&, const NegotiateError&) = default;
};
std::string text(const NegotiateError& e);
VARKO_ERROR_STREAM(NegotiateError)

// Matches the own hello (first) against the peer's. Does not check which role
// the peer should have; the state machines do that before calling.
Result<Negotiated, NegotiateError> negotiate(const Hello& own, const Hello& peer);

}  // namespace varko::peer

#include "varko/peer/msg_datagram.hpp"
#include "varko/peer/msg_file.hpp"
#include "varko/peer/msg_input.hpp"
