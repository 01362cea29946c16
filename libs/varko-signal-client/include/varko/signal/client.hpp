// The records that the signalling client's handle, its connection task and
// the frame exchange share: the configuration, the back-off, the commands
// handles send, the events the task reports, what HELLO_OK said, the answers
// of requests, and the target of an outgoing session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"
#include "varko/proto/lease.hpp"
#include "varko/proto/signal.hpp"
#include "varko/rt/queue.hpp"
#include "varko/signal/clock.hpp"
#include "varko/signal/error.hpp"
#include "varko/signal/lease_guard.hpp"

namespace varko::signal {

class Dialer;

// The reconnection back-off: delays spread over the upper half of
// base * 2^attempt, at most `max`; the attempt count returns to 0 after every
// HELLO_OK.
struct Backoff {
  rt::Duration base = std::chrono::seconds(1);
  rt::Duration max = std::chrono::seconds(60);
  std::uint32_t attempt = 0;

  // The next delay with the random value `r`; counts the attempt.
  rt::Duration next(std::uint64_t r);
};

namespace client {

struct Config {
  // `url` is the service's wss:// address; `build` this program's version.
  static Config make(std::string url, std::string build, std::shared_ptr<const SharedKeyRing> ring,
                     SignedClock clock);

  std::string url;
  std::string build;
  SecretBytes token;  // the access token; empty when there is none
  rt::Duration timeout = std::chrono::seconds(10);
  Backoff backoff;
  std::shared_ptr<const SharedKeyRing> ring;
  SignedClock clock;
  // How the connection is opened (TLS set-up included); none: the WebSocket
  // over TLS with the service's production pins.
  std::shared_ptr<Dialer> dialer;
  // The clock of every timer (ping, silence, request time-out, back-off,
  // watchdogs); none: the system's monotonic clock.
  rt::ClockHandle timers;
};

// A session to forget, with the reason its lease guard ends with, once the
// service acknowledges the request.
struct SessionEnd {
  std::string sid;
  std::string reason;
};

struct Pending {
  std::string sid;
  proto::Lease lease;
  proto::Bytes lease_bytes;
  std::vector<proto::IceServer> ice;
};

struct Ack {};
using Reply = std::variant<Ack, Pending>;
using ReplySender = rt::OneShotSender<Result<Reply, Error>>;
using DoneSender = rt::OneShotSender<Result<void, Error>>;

// What a handle sends to the connection task.
struct Request {
  std::string t;
  proto::Bytes body;
  std::optional<SessionEnd> end;
  std::optional<ReplySender> reply;
};
struct Relay {
  std::uint8_t kind = 0;  // 0 offer, 1 answer, 2 candidate
  std::string sid;
  proto::Bytes body;  // canonical SigRelay
  DoneSender done;
};
struct SetToken {
  SecretBytes token;
};
struct Shutdown {};
using Cmd = std::variant<Request, Relay, SetToken, Shutdown>;

struct HelloInfo {
  std::string dev;
  std::uint64_t display_id = 0;
  std::uint64_t min_proto = 0;
  std::uint64_t ping_s = 0;
  bool operator==(const HelloInfo&) const = default;
};

struct StopReason {
  enum class Kind : std::uint8_t { Rejected, Replaced };
  Kind kind = Kind::Rejected;
  ServerError error;  // Rejected
};

// What the connection task reports to its owner.
namespace ev {
struct Connected {
  HelloInfo info;
};
struct Disconnected {
  std::string reason;
  rt::Duration delay{};
};
struct Stopped {
  StopReason reason;
};
struct Incoming {
  std::string sid;
  proto::Lease lease;
  proto::Bytes lease_bytes;
  std::vector<proto::IceServer> ice;
  LeaseGuard guard;
};
struct Renewed {
  std::string sid;
  proto::Lease lease;
};
struct LeaseRejected {
  std::string sid;
  LeaseError error;
};
struct Warn {
  std::string sid;
  std::uint64_t ends_in_s = 0;
};
struct End {
  std::string sid;
  std::string reason;
};
struct Relayed {
  std::uint8_t kind = 0;
  std::string sid;
  proto::Bytes data;
};
struct RelayError {
  std::string sid;
  ServerError error;
};
struct ServiceError {
  ServerError error;
};
}  // namespace ev

using Event = std::variant<ev::Connected, ev::Disconnected, ev::Stopped, ev::Incoming, ev::Renewed,
                           ev::LeaseRejected, ev::Warn, ev::End, ev::Relayed, ev::RelayError, ev::ServiceError>;

}  // namespace client

// The destination of an outgoing session; its text is what CONNECT sends.
struct Target {
  enum class Kind : std::uint8_t { DisplayId, DevId, Code };
  Kind kind = Kind::DisplayId;
  std::string text;

  // White space is removed wherever it stands; then nine ASCII digits, six
  // ASCII digits or 29 bytes beginning with "dv_". BadTarget otherwise.
  static Result<Target, Error> parse(std::string_view input);
  bool operator==(const Target&) const = default;
};

}  // namespace varko::signal
