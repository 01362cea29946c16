// The TLS layer's side of the peer identity: GnuTLS credentials over the
// device key, and the sessions that QUIC drives.
#pragma once

#include <memory>
#include <string_view>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "varko/transport/identity.hpp"

namespace varko::transport {

// The only application protocol of a peer connection.
inline constexpr std::string_view kAlpn = "varko/1";
inline constexpr std::string_view kPeerServerName = "varko.peer";

struct LocalIdentity::Credentials {
  gnutls_certificate_credentials_t creds = nullptr;
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();
};

// What GnuTLS's session pointer refers to. ngtcp2 reads it as its
// ngtcp2_crypto_conn_ref, so that member stays first.
struct TlsBinding {
  ngtcp2_crypto_conn_ref conn_ref{};
  std::shared_ptr<PinnedPeer> pinned;
  bool server = false;
  // The handshake messages so far, each with its 4-byte header: the device
  // key signs the CertificateVerify content, which ends in their hash. Let go
  // once the handshake is complete; nothing is recorded after that.
  Bytes transcript;
  bool handshake_done = false;
};
static_assert(std::is_standard_layout_v<TlsBinding>);

struct TlsSessionDeleter {
  void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, TlsSessionDeleter>;

// A TLS 1.3 session for QUIC: the identity's certificate, the pinned peer as
// the only certificate check, ALPN "varko/1", client certificates required.
Result<TlsSession, TransportError> make_tls_session(const LocalIdentity& identity, bool server,
                                                    TlsBinding* binding);

// The 32-byte exporter value bound to the session id.
Result<ExporterValue, TransportError> exporter(gnutls_session_t session, std::string_view sid);

// The SPKI of the peer's certificate, which must carry `expected`.
Result<Bytes, TransportError> peer_spki(gnutls_session_t session, const Fingerprint& expected);

}  // namespace varko::transport
