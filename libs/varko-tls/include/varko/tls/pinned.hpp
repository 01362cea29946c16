// The one TLS client configuration for connections to the central service
// (the HTTPS API and the signalling WebSocket): TLS 1.2 or 1.3, the ordinary
// web PKI check of the chain and the server name, and then the leaf
// certificate's public key must be one of a few pinned keys.
//
// Trust anchors: the system's root store (Debian's ca-certificates) through
// OpenSSL's default verify paths, in place of a root set built into the
// program. OpenSSL's own SSL_CERT_FILE and SSL_CERT_DIR therefore select
// another store, which is how tests hand in the stand-in service's root.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "varko/base/encoding.hpp"
#include "varko/base/error.hpp"
#include "varko/base/result.hpp"

namespace varko::tls {

namespace asio = boost::asio;

using Sha256 = std::array<std::uint8_t, 32>;

// The pinned keys: SHA-256 of a DER SubjectPublicKeyInfo each.
struct PinSet {
  std::array<Sha256, 2> active{};
  Sha256 backup{};
  bool contains(const Sha256& h) const { return h == active[0] || h == active[1] || h == backup; }
  bool operator==(const PinSet&) const = default;
};

// A server certificate that is valid for the web PKI but carries none of the
// pinned keys.
struct PinMismatch {
  std::string host;  // the server name the client asked for
  std::string spki;  // standard base64 (with padding) of the observed hash, 44 characters
  bool operator==(const PinMismatch&) const = default;
};
std::string text(const PinMismatch& e);
VARKO_ERROR_STREAM(PinMismatch)

// Building the configuration failed.
struct TlsError {
  enum class Kind : std::uint8_t {
    Config,          // "configuración TLS: {}"
    BadCertificate,  // "certificado ilegible"
  };
  Kind kind = Kind::Config;
  std::string detail;
  bool operator==(const TlsError&) const = default;
};
std::string text(const TlsError& e);
VARKO_ERROR_STREAM(TlsError)

// An error as the HTTP and WebSocket layers report it, in layers: its own
// text, the pin failure it carries (when it is one, or the invalid-certificate
// error that carries one), the custom inner error of an I/O error, and the
// error that caused it.
struct ChainedError {
  std::string message;
  std::optional<PinMismatch> pin;
  std::shared_ptr<const ChainedError> inner;
  std::shared_ptr<const ChainedError> cause;
};
// The text of the error followed by the texts of its causes, ": " between.
std::string text(const ChainedError& e);
VARKO_ERROR_STREAM(ChainedError)

// The longest cause chain find_pin_mismatch walks.
inline constexpr std::size_t kMaxErrorChain = 33;

// The pin failure in the error, in its chain of causes (at most 33 errors) or
// in the inner error of one of them (searched with a fresh limit).
std::optional<PinMismatch> find_pin_mismatch(const ChainedError& e);

// SHA-256 of the complete SubjectPublicKeyInfo element of exactly one DER
// X.509 certificate; none for anything else (trailing bytes included).
std::optional<Sha256> spki_sha256(ByteView cert_der);

// Standard base64 with padding.
std::string pin_text(const Sha256& pin);
// A comma-separated list of one to three base64 SPKI SHA-256 values, in the
// order active, active, backup; with fewer than three, the last one given
// fills the remaining places. White space around a value is ignored.
Result<PinSet, TlsError> parse_pins(std::string_view text);

// The finished client configuration, shared by every connection to the
// service and immutable after it is built.
class Pinned {
 public:
  // The system root store and the compiled-in pins.
  static Result<Pinned, TlsError> production();
  // The given pins; the anchors of `ca_file` (PEM) in place of the system
  // store when one is named.
  static Result<Pinned, TlsError> with(PinSet pins, std::optional<std::filesystem::path> ca_file = std::nullopt);

  const PinSet& pins() const;
  // The OpenSSL context for new streams; shared, thread-safe for SSL_new.
  asio::ssl::context& context() const;
  // Prepares one client connection before its handshake: the server name
  // (SNI and the name check; an IP address literal is checked against the
  // certificate's IP addresses) and the slot for a pin failure.
  Result<void, TlsError> prepare(SSL* ssl, std::string_view host) const;

 private:
  struct State;
  explicit Pinned(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The pin failure of a connection whose handshake failed on the pins.
std::optional<PinMismatch> pin_failure(SSL* ssl);

}  // namespace varko::tls
