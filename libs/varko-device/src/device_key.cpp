#include "varko/device/device_key.hpp"

#include <fmt/format.h>

namespace varko::device {

std::string text(const Error& e) {
  using K = Error::Kind;
  switch (e.kind) {
    case K::Io: return fmt::format("E/S del almacén local: {}", e.detail);
    case K::InvalidKeyFile: return "el archivo de clave no es válido";
    case K::InsecureKeyFile:
      return fmt::format("el archivo de clave admite acceso de otros usuarios (modo {:o})", e.mode & 0777u);
    case K::KeyExists: return "ya existe una clave de dispositivo: no se reemplaza";
    case K::NoEntropy: return "el sistema no dio entropía";
    case K::SignFailed: return "la clave no pudo firmar";
    case K::InvalidNonce: return "nonce no válido";
    case K::InvalidArgument: return fmt::format("parámetro no válido: {}", e.detail);
    case K::Proto: return std::string(proto::cose::text(e.proto));
    case K::KeyStoreUnavailable: return "almacén de claves no disponible en esta plataforma";
    case K::TpmUnavailable: return fmt::format("TPM no disponible: {}", e.detail);
    case K::TpmRejectedKey: return "el TPM rechazó la clave guardada";
    case K::TpmFailed: return fmt::format("el TPM falló en {}: {}", e.op, e.detail);
  }
  return "error del dispositivo";
}

}  // namespace varko::device
