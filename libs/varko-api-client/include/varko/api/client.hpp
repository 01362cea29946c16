// The HTTPS client of the central service's API.
//
// A request is a `Call`; `send` adds the device's proof of possession
// ("VK-PoP"), feeds in the last server nonce and repeats the request once
// when the service refuses that nonce or the proof's clock. Every answer
// teaches the client the next nonce ("VK-Nonce") and the service's time
// ("Date"), which stamps later proofs.
//
// One client per engine, shared by every task that talks to the service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "varko/api/error.hpp"
#include "varko/base/encoding.hpp"
#include "varko/base/json.hpp"
#include "varko/base/json_write.hpp"
#include "varko/base/secret.hpp"
#include "varko/device/device_key.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/tls/pinned.hpp"

namespace varko::api {

namespace http = boost::beast::http;

class HttpClient;

// The deadline of one request: connecting, sending and reading the whole answer.
inline constexpr std::chrono::seconds kRequestDeadline{30};
// The largest answer body read; an answer above it is a network failure.
inline constexpr std::size_t kMaxResponseBody = 4 << 20;
// A proof's clock is refused when the service's time moved by this much.
inline constexpr std::int64_t kClockStepForRetry = 60;

namespace pop {
// base64url without padding.
std::string b64(ByteView bytes);
// Its strict inverse; BadResponse "base64url no válido" otherwise.
Result<Bytes, ApiError> unb64(std::string_view text);
}  // namespace pop

// How a request is authorised.
struct Auth {
  enum class Kind : std::uint8_t { None, PopOnly, Bearer };
  Kind kind = Kind::None;
  SecretBytes token;  // Bearer: the access token

  static Auth none() { return {}; }
  static Auth pop_only() { return Auth{Kind::PopOnly, {}}; }
  static Auth bearer(const SecretBytes& access_token) { return Auth{Kind::Bearer, access_token.clone()}; }
};

struct Call {
  Auth auth;
  Bytes body;
  std::vector<std::pair<std::string, std::string>> headers;
  http::verb method = http::verb::get;
  std::string method_name = "GET";  // as sent: also methods Beast does not name
  std::string path;
  std::optional<std::string> content_type;

  Call() = default;
  Call(Call&&) = default;
  Call& operator=(Call&&) = default;
  // The body may hold a password or a token.
  ~Call() { wipe(body.data(), body.size()); }

  // POST of a record or a JSON value as compact JSON.
  template <class T>
  static Call post_json(std::string path, const T& value) {
    return post_body(std::move(path), json::to_secret_text(value), "application/json");
  }
  // POST of an application/x-www-form-urlencoded form, pairs in order.
  static Call post_form(std::string path, const std::vector<std::pair<std::string_view, std::string_view>>& pairs);
  static Call post_body(std::string path, std::string_view body, std::string content_type);
};

// The application/x-www-form-urlencoded serialisation of the pairs.
std::string form_urlencode(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

struct Resp {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;

  Resp() = default;
  Resp(const Resp&) = default;
  Resp(Resp&&) = default;
  Resp& operator=(const Resp&) = default;
  Resp& operator=(Resp&&) = default;
  // The body may hold tokens.
  ~Resp() { wipe(body.data(), body.size()); }

  // The first header of that name (names compare without case).
  std::optional<std::string_view> header(std::string_view name) const;
  // Itself for a status in 200..299, else its error: Unavailable (429, 503)
  // or ServerStatus.
  Result<Resp, ApiError> ok() &&;
  // The body's member "error" when the body is a JSON object and it is a
  // string; else "".
  std::string code() const;
  Result<json::Value, json::Error> json() const;
  // The body as a record; members it does not declare are ignored.
  template <class T>
  Result<T, ApiError> parse() const {
    json::ReadOptions open;
    open.open_records = true;
    auto tree = json::parse(as_text(body));
    if (!tree) return err(ApiError::bad_response(json::text(tree.error())));
    auto r = json::read<T>(*tree, open);
    // The tree holds copies of whatever tokens the answer carried.
    tree->wipe();
    if (!r) return err(ApiError::bad_response(json::text(r.error())));
    return std::move(*r);
  }
};

// One HTTP/1.1 answer read from its bytes the way the client reads it from a
// connection: head, then the body to its end, at most kMaxResponseBody
// bytes. BadResponse for anything else (also trailing bytes).
Result<Resp, ApiError> read_response(ByteView raw);

namespace identity {
struct Session;
}
struct DeviceInfo;
struct RegisteredDevice;
struct EnrollExtra;
struct Registration;
struct Enrollment;
struct UnattendedStatus;
struct PairingCode;
struct StatusBody;
struct Paired;

struct ApiClientOptions {
  rt::ClockHandle clock = rt::system_clock();  // the deadline's clock
  // The system's wall clock in whole Unix seconds (negative before 1970);
  // the real one when empty.
  std::function<std::int64_t()> system_seconds;
  std::chrono::steady_clock::duration deadline = kRequestDeadline;
};

class ApiClient {
 public:
  using Options = ApiClientOptions;

  // The production TLS configuration with its pins.
  static Result<std::shared_ptr<ApiClient>, ApiError> create(rt::Executor ex, std::string_view base,
                                                             device::DeviceKeyHandle key, Options options = {});
  static Result<std::shared_ptr<ApiClient>, ApiError> with_tls(rt::Executor ex, std::string_view base,
                                                               device::DeviceKeyHandle key, tls::Pinned tls,
                                                               Options options = {});
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;
  ~ApiClient();

  // The full request target of a path on the base: only a plain absolute
  // path (no scheme, no "//", no backslash, no "." or ".." segment, also not
  // percent-encoded, no control character); the query passes as given.
  Result<std::string, ApiError> url(std::string_view path) const;
  std::uint64_t server_now() const;
  void observe_server_time(std::uint64_t server_seconds);
  std::int64_t offset() const { return offset_.load(std::memory_order_relaxed); }
  std::optional<std::string> take_nonce();
  void put_nonce(std::string nonce);
  const device::DeviceKey& key() const { return *key_; }

  rt::Task<Result<Resp, ApiError>> send_once(const Call& call, std::optional<std::string> nonce);
  rt::Task<Result<Resp, ApiError>> send(const Call& call);

  // Login tokens.
  rt::Task<Result<identity::Session, ApiError>> login_password(std::string email, SecretBytes password,
                                                               std::optional<SecretBytes> totp);
  rt::Task<Result<identity::Session, ApiError>> bind_device(const identity::Session& signed_in);
  rt::Task<Result<identity::Session, ApiError>> refresh(SecretBytes refresh_token);
  rt::Task<Result<void, ApiError>> revoke(SecretBytes refresh_token);
  // The desktop app's own calls, with the bound session's token: the
  // answer's status and body, whatever the status.
  rt::Task<Result<std::pair<std::uint16_t, Bytes>, ApiError>> request(const identity::Session& session,
                                                                     std::string method, std::string path,
                                                                     std::optional<Bytes> body);

  // Registration.
  rt::Task<Result<Registration, ApiError>> register_device(const DeviceInfo& info);
  rt::Task<Result<Enrollment, ApiError>> register_with_token(const DeviceInfo& info, SecretBytes enroll_token);

  // Unattended access: switch on (true) or off (false).
  rt::Task<Result<UnattendedStatus, ApiError>> unattended(const identity::Session& session,
                                                          std::optional<std::string> org, bool enable);

  // Pairing by code, with the device's proof alone.
  rt::Task<Result<PairingCode, ApiError>> pairing_code();
  rt::Task<Result<StatusBody, ApiError>> pairing_state();
  // Confirms the claim of the code by `org`: at most three rounds of the
  // status (which must say "claimed" by `org`), a fresh local grant over its
  // nonce and the accept call, a new round only when the service refuses
  // that nonce.
  rt::Task<Result<Paired, ApiError>> pairing_accept(std::string org);
  rt::Task<Result<void, ApiError>> pairing_reject();

 private:
  struct Base {
    std::string scheme;  // lower case
    std::string host;    // as written, brackets removed for IPv6
    std::uint16_t port = 443;
    std::string host_header;
  };
  ApiClient(rt::Executor ex, Base base, device::DeviceKeyHandle key, tls::Pinned tls, Options options);
  std::int64_t system_seconds() const;

  Base base_;
  device::DeviceKeyHandle key_;
  Options options_;
  std::unique_ptr<HttpClient> http_;
  std::mutex nonce_mu_;
  std::optional<std::string> nonce_;
  std::atomic<std::int64_t> offset_{0};
};

}  // namespace varko::api
