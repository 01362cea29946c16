// The device's TLS identity towards its peers and the proof that binds the
// device key to one TLS connection.
//
// Each device presents a self-signed certificate over its device key; a peer
// accepts only the certificate whose SPKI fingerprint the lease names. After
// the handshake each side signs an exporter value of the connection, so that a
// replayed certificate without its key is worthless.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"
#include "varko/device/device_key.hpp"
#include "varko/transport/error.hpp"

namespace varko::transport {

// SHA-256 of a SubjectPublicKeyInfo in DER.
struct Fingerprint {
  std::array<std::uint8_t, 32> bytes{};

  static Fingerprint of_spki(ByteView spki_der);
  // "sha256:" and 64 lowercase hexadecimal digits.
  std::string debug_text() const;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// The SPKI of one DER certificate, byte for byte as the certificate holds it.
Result<Bytes, TransportError> spki_of(ByteView cert_der);

// The 65-byte uncompressed P-256 point of a canonical P-256 SPKI.
Result<std::array<std::uint8_t, 65>, TransportError> public_point(ByteView spki_der);

// Signs with the device key; checks the result is a valid r || s and returns
// it with s in its low form.
Result<device::Signature, TransportError> sign(const device::DeviceKey& key, ByteView message);

// The certificate serial number of a device: the first 16 bytes of its
// fingerprint with the top bit of the first byte cleared and its lowest bit
// set, so that it is positive and never zero.
std::array<std::uint8_t, 16> certificate_serial(const Fingerprint& fp);

// This device's TLS identity, made once and shared by every session.
class LocalIdentity {
 public:
  struct Credentials;  // the TLS layer's certificate and key (tls.hpp)

  static Result<std::shared_ptr<const LocalIdentity>, TransportError> create(device::DeviceKeyHandle key);

  const device::DeviceKeyHandle& key() const { return key_; }
  ByteView certificate() const { return certificate_; }
  const Fingerprint& fingerprint() const { return fingerprint_; }
  const Credentials& credentials() const { return *credentials_; }

  LocalIdentity(device::DeviceKeyHandle key, Bytes certificate, Fingerprint fp,
                std::shared_ptr<Credentials> credentials);

 private:
  device::DeviceKeyHandle key_;
  Bytes certificate_;
  Fingerprint fingerprint_;
  std::shared_ptr<Credentials> credentials_;
};

using LocalIdentityHandle = std::shared_ptr<const LocalIdentity>;

// The certificate check of one connection attempt: the peer's certificate must
// carry the fingerprint the lease names for it.
class PinnedPeer {
 public:
  explicit PinnedPeer(Fingerprint expected) : expected_(expected) {}

  const Fingerprint& expected() const { return expected_; }
  // True when a certificate presented on this connection had another fingerprint.
  bool rejected_fingerprint() const { return mismatch_.load(std::memory_order_seq_cst); }
  // Accepts exactly the expected certificate; records a fingerprint mismatch.
  // An unreadable certificate is refused without counting as a mismatch.
  bool check_certificate(ByteView cert_der);

 private:
  Fingerprint expected_;
  std::atomic<bool> mismatch_{false};
};

inline constexpr std::uint8_t kRoleViewer = 1;
inline constexpr std::uint8_t kRoleHost = 2;
inline constexpr std::size_t kProofMessageSize = 55;

using ExporterValue = std::array<std::uint8_t, 32>;

// The 55 bytes each side signs: the fixed context, the role, the exporter value.
std::array<std::uint8_t, kProofMessageSize> proof_message(std::uint8_t role, const ExporterValue& exporter);

Result<device::Signature, TransportError> sign_proof(const LocalIdentity& identity, std::uint8_t role,
                                                     const ExporterValue& exporter);
Result<void, TransportError> verify_proof(ByteView peer_spki, std::uint8_t role, const ExporterValue& exporter,
                                          ByteView proof);

}  // namespace varko::transport
