// The device's P-256 signing key, seen by the rest of the system only through
// the DeviceKey interface and one shared handle.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/proto/canonical.hpp"

namespace varko::device {

// The error of the device component.
struct Error {
  enum class Kind : std::uint8_t {
    Io,                   // "E/S del almacén local: {}"
    InvalidKeyFile,       // "el archivo de clave no es válido"
    InsecureKeyFile,      // "el archivo de clave admite acceso de otros usuarios (modo {:o})"
    KeyExists,            // "ya existe una clave de dispositivo: no se reemplaza"
    NoEntropy,            // "el sistema no dio entropía"
    SignFailed,           // "la clave no pudo firmar"
    InvalidNonce,         // "nonce no válido"
    InvalidArgument,      // "parámetro no válido: {}"
    Proto,                // the COSE or CBOR error's own text
    KeyStoreUnavailable,  // "almacén de claves no disponible en esta plataforma"
    TpmUnavailable,       // "TPM no disponible: {}"
    TpmRejectedKey,       // "el TPM rechazó la clave guardada"
    TpmFailed,            // "el TPM falló en {}: {}"
  };
  Kind kind = Kind::Io;
  std::string detail;   // Io: the system error's text; InvalidArgument: the problem; TpmFailed: the detail
  std::string op;       // TpmFailed: the operation
  unsigned mode = 0;    // InsecureKeyFile: mode & 0777
  proto::cose::Error proto = proto::cose::Error::Format;  // Proto
  bool not_found = false;  // Io: the entry does not exist

  static Error of(Kind k) { return Error{k, {}, {}, 0, proto::cose::Error::Format, false}; }
  static Error invalid_argument(std::string what) {
    Error e = of(Kind::InvalidArgument);
    e.detail = std::move(what);
    return e;
  }
  static Error wrap(proto::cose::Error inner) {
    Error e = of(Kind::Proto);
    e.proto = inner;
    return e;
  }
  bool operator==(const Error&) const = default;
};

std::string text(const Error& e);
VARKO_ERROR_STREAM(Error)

using Signature = std::array<std::uint8_t, 64>;

// Implementations are usable from several threads at once.
class DeviceKey {
 public:
  virtual ~DeviceKey() = default;
  // DER SubjectPublicKeyInfo of the public key, uncompressed point (91 bytes).
  virtual std::span<const std::uint8_t> spki_der() const = 0;
  // The device identifier of those bytes, computed once when the key is loaded.
  virtual const std::string& dev_id() const = 0;
  // 0: the key is kept in software, the only level this system produces.
  virtual std::uint8_t hw_level() const = 0;
  // ECDSA P-256 over SHA-256 of the message with deterministic nonces
  // (RFC 6979), as r || s, each 32 bytes big-endian.
  virtual Result<Signature, Error> sign_p256_sha256(std::span<const std::uint8_t> message) const = 0;
};

using DeviceKeyHandle = std::shared_ptr<const DeviceKey>;

}  // namespace varko::device
