// Signalling records: the envelope of every message on the signalling
// connection, the payload record of each message type, and the reading of a
// frame that the service sent.
//
// Every record is a canonical CBOR map whose fields are all required. A frame
// carries its payload as the canonical bytes of the record that its type
// names, so the proof in `pop` can cover exactly those bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"
#include "varko/proto/canonical.hpp"
#include "varko/proto/open_record.hpp"

namespace varko::proto {

// Message types. The device sends HELLO, PING, CONNECT, AUTHZ_RESULT,
// SESSION_END, ALIVE and the relay types; the service sends the answers and
// notices, SESSION_END and the relay types.
namespace msg {
inline constexpr std::string_view kHello = "HELLO";
inline constexpr std::string_view kPing = "PING";
inline constexpr std::string_view kConnect = "CONNECT";
inline constexpr std::string_view kAuthzResult = "AUTHZ_RESULT";
inline constexpr std::string_view kSessionEnd = "SESSION_END";
inline constexpr std::string_view kAlive = "ALIVE";
inline constexpr std::string_view kOffer = "OFFER";
inline constexpr std::string_view kAnswer = "ANSWER";
inline constexpr std::string_view kCandidate = "CANDIDATE";
inline constexpr std::string_view kHelloOk = "HELLO_OK";
inline constexpr std::string_view kPong = "PONG";
inline constexpr std::string_view kAck = "ACK";
inline constexpr std::string_view kError = "ERROR";
inline constexpr std::string_view kConnectPending = "CONNECT_PENDING";
inline constexpr std::string_view kIncoming = "INCOMING";
inline constexpr std::string_view kLeaseRenew = "LEASE_RENEW";
inline constexpr std::string_view kSessionWarn = "SESSION_WARN";
}  // namespace msg

// The payload of PING (and of ACK): the empty map.
inline constexpr std::array<std::uint8_t, 1> kEmptyPayload{0xA0};

// The envelope of every signalling message.
struct Frame {
  std::string n;  // service nonce; empty in every frame the device sends
  Bytes p;        // canonical CBOR of the payload record
  std::string t;  // message type
  std::uint64_t id = 0;
  Bytes pop;  // the device's proof over t and p; empty when unsigned

  static constexpr auto fields() {
    return std::tuple{field("n", &Frame::n), field("p", &Frame::p), field("t", &Frame::t),
                      field("id", &Frame::id), field("pop", &Frame::pop)};
  }
  bool operator==(const Frame&) const = default;
};

// A token carried as a CBOR byte string and kept in wiping storage.
struct TokenBytes {
  SecretBytes value;
};

template <>
struct Codec<TokenBytes> {
  static void encode(cbor::Writer& w, const TokenBytes& v) { w.bytes(v.value.bytes()); }
  static bool decode(cbor::Reader& r, TokenBytes& v) {
    ByteView b;
    if (!r.bytes_view(b)) return false;
    v.value = SecretBytes(b);
    return true;
  }
};

// ---- payloads the device sends ----

struct SigHello {
  std::string build;
  TokenBytes token;  // the signalling access token; empty when there is none
  static constexpr auto fields() {
    return std::tuple{field("build", &SigHello::build), field("token", &SigHello::token)};
  }
};

struct SigConnect {
  std::string intent;  // "control", "view" or "file"
  std::string target;  // display ID, code or dev_id, white space removed
  static constexpr auto fields() {
    return std::tuple{field("intent", &SigConnect::intent), field("target", &SigConnect::target)};
  }
  bool operator==(const SigConnect&) const = default;
};

struct SigAuthz {
  bool ok = false;
  std::string sid;
  std::string reason;  // empty when accepted
  static constexpr auto fields() {
    return std::tuple{field("ok", &SigAuthz::ok), field("sid", &SigAuthz::sid), field("reason", &SigAuthz::reason)};
  }
  bool operator==(const SigAuthz&) const = default;
};

struct SigAlive {
  std::string sid;
  std::string path;  // "p2p", "relay" or "none"
  std::uint64_t bytes = 0;
  static constexpr auto fields() {
    return std::tuple{field("sid", &SigAlive::sid), field("path", &SigAlive::path), field("bytes", &SigAlive::bytes)};
  }
  bool operator==(const SigAlive&) const = default;
};

// ---- payloads the service sends ----

// The service writes further entries into HELLO_OK and ERROR than the ones
// read here; they are kept in `extra` as received, never interpreted.
struct SigHelloOk {
  std::string dev;
  std::uint64_t sts = 0;
  Bytes time;  // signed time token, or empty
  std::uint64_t ping_s = 0;
  std::uint64_t min_proto = 0;
  std::uint64_t display_id = 0;
  ExtraEntries extra;
  static constexpr auto fields() {
    return std::tuple{field("dev", &SigHelloOk::dev),       field("sts", &SigHelloOk::sts),
                      field("time", &SigHelloOk::time),     field("ping_s", &SigHelloOk::ping_s),
                      field("min_proto", &SigHelloOk::min_proto), field("display_id", &SigHelloOk::display_id)};
  }
  static constexpr auto extra_entries() { return &SigHelloOk::extra; }
  bool operator==(const SigHelloOk&) const = default;
};

struct SigPong {
  std::uint64_t sts = 0;
  Bytes time;  // signed time token, or empty
  static constexpr auto fields() { return std::tuple{field("sts", &SigPong::sts), field("time", &SigPong::time)}; }
  bool operator==(const SigPong&) const = default;
};

// One STUN or TURN server of a session.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  SecretBytes credential;  // the TURN password
  static constexpr auto fields() {
    return std::tuple{field("urls", &IceServer::urls), field("username", &IceServer::username),
                      field("credential", &IceServer::credential)};
  }
  IceServer clone() const { return IceServer{urls, username, credential.clone()}; }
};

// CONNECT_PENDING (to the viewer) and INCOMING (to the host).
struct SigPending {
  std::vector<IceServer> ice;
  std::string sid;
  Bytes lease;  // the signed lease
  static constexpr auto fields() {
    return std::tuple{field("ice", &SigPending::ice), field("sid", &SigPending::sid),
                      field("lease", &SigPending::lease)};
  }
};

struct SigLease {
  std::string sid;
  Bytes lease;  // the renewed signed lease
  static constexpr auto fields() { return std::tuple{field("sid", &SigLease::sid), field("lease", &SigLease::lease)}; }
  bool operator==(const SigLease&) const = default;
};

struct SigWarn {
  std::string sid;
  std::uint64_t ends_in_s = 0;
  static constexpr auto fields() {
    return std::tuple{field("sid", &SigWarn::sid), field("ends_in_s", &SigWarn::ends_in_s)};
  }
  bool operator==(const SigWarn&) const = default;
};

struct SigError {
  std::string code;  // upper case; unknown codes are carried unchanged
  std::uint64_t retry_after = 0;
  ExtraEntries extra;
  static constexpr auto fields() {
    return std::tuple{field("code", &SigError::code), field("retry_after", &SigError::retry_after)};
  }
  static constexpr auto extra_entries() { return &SigError::extra; }
  bool operator==(const SigError&) const = default;
};

// ACK and PING: the empty map and nothing else.
struct SigEmpty {
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const SigEmpty&) const = default;
};

// ---- payloads of both directions ----

struct SigRelay {
  std::string sid;
  Bytes data;  // one ICE signalling message for the peer, opaque here
  static constexpr auto fields() { return std::tuple{field("sid", &SigRelay::sid), field("data", &SigRelay::data)}; }
  bool operator==(const SigRelay&) const = default;
};

struct SigEnd {
  std::string sid;
  std::string reason;
  static constexpr auto fields() { return std::tuple{field("sid", &SigEnd::sid), field("reason", &SigEnd::reason)}; }
  bool operator==(const SigEnd&) const = default;
};

// ---- reading a frame from the service ----

enum class ServiceType : std::uint8_t {
  HelloOk,
  Pong,
  Ack,
  Error,
  ConnectPending,
  Incoming,
  LeaseRenew,
  SessionWarn,
  SessionEnd,
  Offer,
  Answer,
  Candidate,
};

// The type text of a service message ("HELLO_OK", ...).
std::string_view type_name(ServiceType type);
// The service type with exactly this text; none for any other text, also for
// the types that only the device sends.
std::optional<ServiceType> service_type(std::string_view t);

using ServicePayload =
    std::variant<SigHelloOk, SigPong, SigEmpty, SigError, SigPending, SigLease, SigWarn, SigEnd, SigRelay>;

// One decoded frame of the service. Its `pop` is not kept.
struct ServiceFrame {
  ServiceType type = ServiceType::Ack;
  std::uint64_t id = 0;
  std::string n;
  ServicePayload payload;
};

// Why a frame of the service was refused. Nothing of a refused frame is used.
struct FrameError {
  enum class Kind : std::uint8_t {
    Payload,      // the envelope or its payload did not decode strictly
    UnknownType,  // "tipo de mensaje desconocido: {type}"
  };
  Kind kind = Kind::Payload;
  std::string type;  // UnknownType: the type text as received

  bool operator==(const FrameError&) const = default;
};
std::string text(const FrameError& e);
VARKO_ERROR_STREAM(FrameError)

// Decodes one whole message of the service: the envelope strictly, its type
// among the service's types, then its payload strictly as that type's record.
Result<ServiceFrame, FrameError> read_service_frame(ByteView message);

// The service time that a nonce carries: one or more decimal digits, then
// ".", then at least one more character. The digits are Unix seconds; none
// when the nonce has another form or the number does not fit 64 bits.
std::optional<std::uint64_t> nonce_time(std::string_view nonce);

}  // namespace varko::proto
