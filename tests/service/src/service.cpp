#include "varko/service/service.hpp"

#include <chrono>
#include <stdexcept>

#include "varko/base/files.hpp"
#include "varko/base/json_write.hpp"
#include "varko/base/random.hpp"

namespace varko::service {

// The HTTPS API of the service (api.cpp) and its fault switches (admin.cpp).
void install_api(Service& service);
void install_admin(Service& service);
void install_orgs(Service& service);

WallClock system_wall_clock() {
  return [] {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(s.count());
  };
}

std::unique_ptr<Service> Service::start(rt::Executor ex, Options options) {
  auto server = HttpsServer::start(std::move(ex));
  return std::unique_ptr<Service>(new Service(std::move(server), std::move(options)));
}

Service::Service(std::unique_ptr<HttpsServer> server, Options options)
    : server_(std::move(server)), shared_(std::make_shared<Shared>(std::move(options.now))) {
  ca_file_ = options.dir / "servicio-ca.pem";
  if (auto w = fs::replace_file(ca_file_, as_bytes(server_->ca().cert_pem()), 0644); !w) {
    throw std::runtime_error("no se pudo escribir " + ca_file_.string() + ": " + fs::text(w.error()));
  }
  shared_->state.seed = options.seed ? std::move(*options.seed) : test_seed();
  Bytes token(24);
  if (!random_bytes(token)) throw std::runtime_error("sin entropía");
  admin_token_ = base64url_encode(token);
  install_api(*this);
  install_orgs(*this);
  install_admin(*this);
}

std::string Service::pin() const { return tls::pin_text(server_->leaf().spki); }

std::string Service::info_json() const {
  json::Value info = json::Value::object();
  info.insert("api", json::Value::string(api_url()));
  info.insert("ca_file", json::Value::string(ca_file_.string()));
  info.insert("pins", json::Value::string(pin()));
  info.insert("root", json::Value::string(shared_->root.anchor_text()));
  info.insert("sig", json::Value::string(shared_->sig.anchor_text()));
  info.insert("admin", json::Value::string(admin_token_));
  std::lock_guard lock(shared_->mu);
  for (const auto& [name, value] : extra_info_) info.insert(name, json::Value::string(value));
  std::string out;
  json::write_value(out, info);
  return out;
}

void Service::set_info(std::string name, std::string value) {
  std::lock_guard lock(shared_->mu);
  extra_info_[std::move(name)] = std::move(value);
}

}  // namespace varko::service
