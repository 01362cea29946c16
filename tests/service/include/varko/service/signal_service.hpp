// The stand-in service's signalling half: a wss:// endpoint on the same
// loopback server as the HTTPS half that speaks the signalling vocabulary as
// the central service does. It introduces devices (HELLO with nonces, the
// service time and a signed time token), answers PING, brokers sessions
// (CONNECT answered with a session and an Ed25519-signed lease naming both
// devices and their certificate fingerprints, INCOMING to the target),
// relays ICE messages between the two devices of a session, and takes
// AUTHZ_RESULT, ALIVE and SESSION_END. Every signed frame's proof and nonce
// are checked as a real service would, and the rest refused.
//
// Tests steer it through its fault switches and its session operations
// (renewal, warning, end).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varko/device/device_key.hpp"
#include "varko/proto/signal.hpp"
#include "varko/service/service.hpp"

namespace varko::service {

class SignalService {
 public:
  struct Options {
    std::string path = "/v1/signal";
    std::uint64_t ping_s = 30;   // sent in HELLO_OK
    std::uint64_t lease_s = 120;  // lifetime of each lease and renewal
    std::uint64_t abs_s = 0;      // absolute length of a session; 0 for none
    std::vector<proto::IceServer> ice;  // handed out with every session
  };

  // What the service gets wrong on purpose.
  struct Faults {
    bool stop_pong = false;       // PING goes unanswered
    bool withhold_relay = false;  // relayed messages are swallowed
    // The next CONNECT is answered ERROR with this code and retry time.
    // Only a CONNECT takes it: another device's HELLO still on its way must
    // not use it up.
    std::optional<std::pair<std::string, std::uint64_t>> refuse_next_connect;
    bool unknown_lease_key = false;  // leases sealed with a key no device trusts
    bool revoked_lease_key = false;  // leases sealed with the key revoke_lease_key() named
    bool foreign_lease = false;      // leases naming another host device
    // Once a device is introduced, its connection reads nothing more: a
    // close message goes unanswered.
    bool deaf_after_hello = false;
  };

  // Serves on `service`'s server under options.path.
  static std::shared_ptr<SignalService> attach(Service& service, Options options);
  static std::shared_ptr<SignalService> attach(Service& service) { return attach(service, Options{}); }

  // "wss://127.0.0.1:<port><path>"
  std::string url() const;
  // Makes a device known (as registration would); returns its display ID.
  std::uint64_t add_device(const device::DeviceKey& key);

  void set_faults(Faults f);
  // The lifetime of the leases made from now on, and the absolute length of
  // new sessions (0 for none).
  void set_lease_lengths(std::uint64_t lease_s, std::uint64_t abs_s);
  // The authorisation method of the leases made from now on ("org_policy",
  // ...); none: "password" for a host with unattended access, else "manual".
  void set_authz(std::optional<std::string> authz);
  // Every AUTHZ_RESULT a host sent for a session the service knew, in order.
  struct AuthzAnswer {
    std::string sid;
    bool ok = false;
    std::string reason;
    friend bool operator==(const AuthzAnswer&, const AuthzAnswer&) = default;
  };
  std::vector<AuthzAnswer> authz_answers() const;
  // The STUN/TURN servers handed out with the sessions brokered from now on.
  void set_ice(std::vector<proto::IceServer> ice);
  Faults faults() const;
  // The kid and public key of the extra signing key used by revoked_lease_key,
  // for a test to put on its ring and then revoke.
  proto::Anchor spare_key() const;

  // Closes every connection at once, without a close message.
  void drop_connections();
  // Connections open right now (introduced or not).
  std::size_t connections() const;
  // HELLOs accepted since the start.
  std::size_t introduced() const;
  std::size_t sessions() const;
  // Sends both devices of the session a renewed lease; false when unknown.
  bool renew(const std::string& sid);
  bool warn(const std::string& sid, std::uint64_t ends_in_s);
  bool end_session(const std::string& sid, const std::string& reason);

  struct Core;
  explicit SignalService(std::shared_ptr<Core> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace varko::service
