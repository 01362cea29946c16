// Login tokens: sign-in, device binding, refresh, revocation, and the
// pass-through of the desktop app's own calls.
#include <cctype>

#include "varko/api/client.hpp"
#include "varko/api/identity.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace varko::api {
namespace {

constexpr std::string_view kClientId = "varko-native";

struct LoginBody {
  std::string email;
  SecretBytes password;
  std::optional<SecretBytes> totp;
  static constexpr auto fields() {
    return std::tuple{field("email", &LoginBody::email), field("password", &LoginBody::password),
                      field("totp", &LoginBody::totp)};
  }
};

struct Empty {
  static constexpr auto fields() { return std::tuple{}; }
};

// An HTTP method token (RFC 9110: tchar).
bool method_token(std::string_view m) {
  if (m.empty()) return false;
  for (char ch : m) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

rt::Task<Result<identity::Session, ApiError>> session_of(Result<Resp, ApiError> sent) {
  if (!sent) co_return err(std::move(sent).error());
  VARKO_CO_TRY(Resp ok, std::move(*sent).ok());
  VARKO_CO_TRY(identity::SessionAnswer answer, ok.parse<identity::SessionAnswer>());
  co_return std::move(answer).session();
}

}  // namespace

namespace identity {

Session Session::clone() const {
  Session s;
  s.access_token = access_token.clone();
  if (refresh_token) s.refresh_token = refresh_token->clone();
  if (id_token) s.id_token = id_token->clone();
  s.expires_in = expires_in;
  s.dev_id = dev_id;
  return s;
}

Session SessionAnswer::session() && {
  Session s;
  s.access_token = std::move(access_token);
  s.refresh_token = std::move(refresh_token);
  s.id_token = std::move(id_token);
  s.expires_in = expires_in.value_or(0);
  s.dev_id = std::move(dev_id);
  return s;
}

}  // namespace identity

rt::Task<Result<identity::Session, ApiError>> ApiClient::login_password(std::string email, SecretBytes password,
                                                                        std::optional<SecretBytes> totp) {
  Call call = Call::post_json("/v1/auth/login", LoginBody{std::move(email), std::move(password), std::move(totp)});
  co_return co_await session_of(co_await send(call));
}

rt::Task<Result<identity::Session, ApiError>> ApiClient::bind_device(const identity::Session& signed_in) {
  Call call = Call::post_json("/v1/auth/bind-device", Empty{});
  call.auth = Auth::bearer(signed_in.access_token);
  VARKO_CO_TRY(identity::Session bound, co_await session_of(co_await send(call)));
  if (!bound.dev_id || *bound.dev_id != key().dev_id()) {
    co_return err(ApiError::dev_id_mismatch(bound.dev_id.value_or(std::string())));
  }
  co_return std::move(bound);
}

rt::Task<Result<identity::Session, ApiError>> ApiClient::refresh(SecretBytes refresh_token) {
  Call call = Call::post_form("/v1/auth/token", {{"grant_type", "refresh_token"},
                                                 {"refresh_token", refresh_token.view()},
                                                 {"client_id", kClientId}});
  call.auth = Auth::pop_only();
  VARKO_CO_TRY(identity::Session s, co_await session_of(co_await send(call)));
  s.dev_id = key().dev_id();
  co_return std::move(s);
}

rt::Task<Result<void, ApiError>> ApiClient::revoke(SecretBytes refresh_token) {
  Call call = Call::post_form("/revoke", {{"token", refresh_token.view()},
                                          {"token_type_hint", "refresh_token"},
                                          {"client_id", kClientId}});
  auto sent = co_await send(call);
  if (!sent) co_return err(std::move(sent).error());
  auto ok = std::move(*sent).ok();
  if (!ok) co_return err(std::move(ok).error());
  co_return Result<void, ApiError>{};
}

rt::Task<Result<std::pair<std::uint16_t, Bytes>, ApiError>> ApiClient::request(const identity::Session& session,
                                                                              std::string method, std::string path,
                                                                              std::optional<Bytes> body) {
  if (!method_token(method)) co_return err(ApiError::bad_response("método HTTP no válido: " + method));
  Call call;
  call.method = http::string_to_verb(method);
  // Beast names methods in upper case only; any other spelling goes out as written.
  if (http::to_string(call.method) != method) call.method = http::verb::unknown;
  call.method_name = method;
  call.path = std::move(path);
  call.auth = Auth::bearer(session.access_token);
  if (body) {
    call.body = std::move(*body);
    call.content_type = "application/json";
  }
  VARKO_CO_TRY(Resp resp, co_await send(call));
  co_return std::pair<std::uint16_t, Bytes>{resp.status, std::move(resp.body)};
}

}  // namespace varko::api
