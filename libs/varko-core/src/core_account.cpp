// The desktop app's account calls through a Core: its API requests under the
// Core's login, and the logout.
#include <spdlog/spdlog.h>

#include "core_inner.hpp"

namespace varko::core {

namespace {

struct LoginGuard {
  Inner* in;
  ~LoginGuard() { in->login_lock.unlock(); }
};

std::optional<Bytes> body_bytes(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  return Bytes(body->begin(), body->end());
}

}  // namespace

rt::Task<Result<std::pair<std::uint16_t, std::vector<std::uint8_t>>, CoreError>> Core::api_request(
    std::string method, std::string path, std::optional<std::string> body) {
  auto in = inner_;
  std::optional<api::identity::Session> session;
  {
    co_await in->login_lock.lock();
    LoginGuard unlock{in.get()};
    if (in->login) session = in->login->clone();
  }
  if (!session) co_return err(CoreError::of(CoreError::Kind::LoginRequired));
  auto first = co_await in->api->request(*session, method, path, body_bytes(body));
  if (!first) co_return err(CoreError::of_api(first.error()));
  if (first->first != 401) co_return std::move(*first);
  // The access token has expired. Renewed under the lock, so that two
  // requests that meet 401 together renew once: the second finds a new token.
  std::optional<api::identity::Session> fresh;
  {
    co_await in->login_lock.lock();
    LoginGuard unlock{in.get()};
    if (in->login && !(in->login->access_token == session->access_token)) {
      fresh = in->login->clone();
    } else {
      auto rotated = co_await rotate_locked(*in);
      if (!rotated) co_return err(std::move(rotated).error());
      fresh = std::move(*rotated);
    }
  }
  auto second = co_await in->api->request(*fresh, std::move(method), std::move(path), body_bytes(body));
  if (!second) co_return err(CoreError::of_api(second.error()));
  co_return std::move(*second);
}

rt::Task<void> Core::logout() {
  auto in = inner_;
  std::optional<api::identity::Session> taken;
  {
    co_await in->login_lock.lock();
    LoginGuard unlock{in.get()};
    taken = std::move(in->login);
    in->login.reset();
  }
  user_session::clear(in->config.state_dir);
  if (!taken || !taken->refresh_token) co_return;
  auto revoked = co_await in->api->revoke(taken->refresh_token->clone());
  if (!revoked) spdlog::warn("no se pudo revocar la sesión en el servidor err={}", api::text(revoked.error()));
}

}  // namespace varko::core
