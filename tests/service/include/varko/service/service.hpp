// The local stand-in of the central service: its HTTPS front, its Ed25519
// keys (root and signing, made at start) and its state in memory, for the
// tests of every library that talks to the service and for trying the system
// by hand. The endpoints are added by the service's parts (api.cpp, and the
// signalling half on the same server).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>
#include <filesystem>
#include <functional>
#include <map>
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

// One answer a test puts in front of the service's own: the next request,
// whatever its path, gets it.
struct Canned {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool nonce = true;   // with a fresh "VK-Nonce"
  bool hang = false;   // never answered (until the service stops)
};

// Switches that make the service misbehave the way tests need.
struct Faults {
  std::deque<Canned> canned;       // answered first, in order
  // Answered first to a request to that path (before any "?"), in order: for
  // tests whose program makes requests of its own meanwhile.
  std::deque<std::pair<std::string, Canned>> canned_for_path;
  bool omit_nonce = false;         // no "VK-Nonce" on answers
  std::optional<std::string> fixed_nonce;  // this "VK-Nonce" value instead of a fresh one
  std::int64_t date_skew = 0;      // "Date" is the service's time plus this
  // Keys the key manifest lists as revoked, and the kids the revocation list
  // names.
  std::vector<proto::Anchor> manifest_revokes;
  std::vector<std::string> crl_revokes;
};

// A request as the service received it.
struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
  std::string pop;  // "VK-PoP"
  std::string content_type;
  std::string body;
  std::string if_none_match;  // "If-None-Match"
};

// What the handlers share with the service's owner; it outlives every
// connection that uses it.
struct Shared {
  explicit Shared(WallClock clock) : now(std::move(clock)) {}
  std::mutex mu;  // guards state, faults and seen
  State state;
  Faults faults;
  std::vector<Seen> seen;
  SigningKey root{"root-1"};
  SigningKey sig{"sig-1"};
  WallClock now;
};

// Checks a device's proof of possession (COSE_Sign1 bytes) against the
// request it came with; the device's dev_id, or the service's error code
// ("pop_invalid", "use_nonce"). Takes `state` under the caller's lock.
struct PopCheck {
  std::string dev_id;
  std::string error;  // empty when the proof holds
};
PopCheck check_pop(State& state, ByteView proof, std::string_view htm, std::string_view htu, ByteView body,
                   ByteView token, std::uint64_t now);
// A fresh nonce, recorded as handed out.
std::string issue_nonce(State& state);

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
  const SigningKey& root_key() const { return shared_->root; }
  const SigningKey& sig_key() const { return shared_->sig; }
  std::shared_ptr<Shared> shared() const { return shared_; }
  // The state behind its mutex, held only for `f`.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(shared_->mu);
    return f(shared_->state);
  }
  template <class F>
  auto with_faults(F&& f) {
    std::lock_guard lock(shared_->mu);
    return f(shared_->faults);
  }
  void push_canned(Canned c) {
    with_faults([&](Faults& f) { f.canned.push_back(std::move(c)); });
  }
  void push_canned_for(std::string path, Canned c) {
    with_faults([&](Faults& f) { f.canned_for_path.emplace_back(std::move(path), std::move(c)); });
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(shared_->mu);
    return shared_->seen;
  }
  std::uint64_t now() const { return shared_->now(); }

  // Adds a route whose answers carry the service's "Date" and "VK-Nonce"
  // and which the canned answers of `Faults` come before.
  void route(http::verb method, std::string path, Handler handler);
  // The same for every request under a path prefix (HttpsServer::route_prefix).
  void route_prefix(std::string prefix, Handler handler);
  // The same wrapping for a handler the caller registers itself.
  Handler wrap(Handler handler);

  std::string api_url() const { return server_->origin(); }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The server key's pin, standard base64 (the form VK_TLS_PINS takes).
  std::string pin() const;
  // {"api":…,"ca_file":…,"pins":…,"root":…,"sig":…,"admin":…}: what a test
  // or a person needs to point a device at this service, and the token of
  // its fault switches.
  std::string info_json() const;
  // A further member of the info (the signalling half adds its URL).
  void set_info(std::string name, std::string value);
  // The bearer token of POST "/_admin/faults" (admin.cpp), for tests that
  // run the service in its own process.
  const std::string& admin_token() const { return admin_token_; }
  // Claims the pairing code `code` for the organisation `org`, as a person
  // of that organisation does in its console; false for a code the service
  // did not issue or that expired.
  bool claim_pairing(std::string_view code, std::string org, std::string org_name, std::string by);
  // Presents a new certificate from the service's own authority whose key
  // is not the pinned one: a valid chain that fails every pin.
  void present_unpinned_key();

  // Ends every connection and waits for them; call it before destroying
  // the service.
  rt::Task<void> stop() { return server_->stop(); }

 private:
  Service(std::unique_ptr<HttpsServer> server, Options options);

  std::unique_ptr<HttpsServer> server_;
  std::shared_ptr<Shared> shared_;
  std::filesystem::path ca_file_;
  std::string admin_token_;
  std::map<std::string, std::string> extra_info_;  // guarded by shared_->mu
};

}  // namespace varko::service
