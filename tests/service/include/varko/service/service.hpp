// The local stand-in of the central service: its HTTPS front, its Ed25519
// keys (root and signing, made at start) and its state in memory, for the
// tests of every library that talks to the service and for trying the system
// by hand. The endpoints are added by the service's parts (api.cpp, and the
// signalling half on the same server).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "varko/service/https_server.hpp"
#include "varko/service/signing_key.hpp"
#include "varko/service/state.hpp"

namespace varko::service {

// Whole Unix seconds of the service's wall clock.
using WallClock = std::function<std::uint64_t()>;
WallClock system_wall_clock();

class Service {
 public:
  struct Options {
    // Where the service writes its files (the CA certificate); must exist.
    std::filesystem::path dir;
    // Accounts and organisations (state.hpp: Seed); the built-in test seed
    // when empty.
    std::optional<Seed> seed;
    WallClock now = system_wall_clock();
  };

  static std::unique_ptr<Service> start(rt::Executor ex, Options options);

  HttpsServer& server() { return *server_; }
  const SigningKey& root_key() const { return root_; }
  const SigningKey& sig_key() const { return sig_; }
  // The state behind its mutex, held only for `f`.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(state_mu_);
    return f(state_);
  }
  std::uint64_t now() const { return now_(); }

  std::string api_url() const { return server_->origin(); }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The server key's pin, standard base64 (the form VK_TLS_PINS takes).
  std::string pin() const;
  // {"api":…,"ca_file":…,"pins":…,"root":…,"sig":…}: what a test or a person
  // needs to point a device at this service.
  std::string info_json() const;

  rt::Task<void> stop() { return server_->stop(); }

 private:
  Service(std::unique_ptr<HttpsServer> server, Options options);

  std::unique_ptr<HttpsServer> server_;
  SigningKey root_{"root-1"};
  SigningKey sig_{"sig-1"};
  WallClock now_;
  std::filesystem::path ca_file_;
  std::mutex state_mu_;
  State state_;
};

}  // namespace varko::service
