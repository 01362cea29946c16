// Why a session ended, as the engine publishes it, and the cause that the
// host machine's own closing reason gives.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace varko::core {

struct CloseCause {
  enum class Kind : std::uint8_t {
    LeaseExpired,  // the lease ran out without a renewal
    Duration,      // the lease's absolute end was reached
    ServerEnded,   // the service ended the session (text: its reason)
    PeerClosed,    // the peer ended it (text: its reason)
    Local,         // this side ended it (text: the reason)
    Rejected,      // the host refused the session
    Refused,       // the service refused it (text)
    Transport,     // the connection failed (text)
    Error,         // anything else (text)
  };
  Kind kind = Kind::Error;
  std::string text;

  static CloseCause lease_expired() { return {Kind::LeaseExpired, {}}; }
  static CloseCause duration() { return {Kind::Duration, {}}; }
  static CloseCause server_ended(std::string r) { return {Kind::ServerEnded, std::move(r)}; }
  static CloseCause peer_closed(std::string r) { return {Kind::PeerClosed, std::move(r)}; }
  static CloseCause local(std::string r) { return {Kind::Local, std::move(r)}; }
  static CloseCause rejected() { return {Kind::Rejected, {}}; }
  static CloseCause refused(std::string t) { return {Kind::Refused, std::move(t)}; }
  static CloseCause transport(std::string t) { return {Kind::Transport, std::move(t)}; }
  static CloseCause error(std::string t) { return {Kind::Error, std::move(t)}; }

  friend bool operator==(const CloseCause&, const CloseCause&) = default;
};

// The printable (debug) form: `LeaseExpired`, `PeerClosed("bye")`, ...
std::string to_string(const CloseCause& c);
inline std::ostream& operator<<(std::ostream& os, const CloseCause& c) { return os << to_string(c); }

// The cause for the reason with which the host machine ended a session:
// "lease", "duration", "bye", "version", "protocol" exactly; any other text,
// the empty one included, is a local end with that text.
CloseCause output_cause(std::string_view reason);

}  // namespace varko::core
