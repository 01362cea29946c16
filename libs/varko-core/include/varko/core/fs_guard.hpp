// Guards around the download folder: creating it privately, refusing a folder
// another user could tamper with, and the free space of its volume. Received
// files carry no mark of their origin: they are created 0600 and never
// executable, which is this platform's protection. Plain synchronous calls
// over the system; each blocks on the disk, so none may run on a runtime
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"

namespace varko::core {

// Why a folder is not safe to write received files into.
struct DirError {
  enum class Kind : std::uint8_t {
    Inspect,           // "no se pudo consultar la carpeta de destino: {}"
    Symlink,           // "la carpeta de destino es un enlace simbólico"
    NotDir,            // "la carpeta de destino no es una carpeta"
    OtherOwner,        // "la carpeta de destino pertenece a otro usuario"
    WritableByOthers,  // "otros usuarios pueden escribir en la carpeta de destino"
  };
  Kind kind = Kind::Inspect;
  std::error_code code{};  // Inspect

  friend bool operator==(const DirError&, const DirError&) = default;
};

std::string text(const DirError& e);
VARKO_ERROR_STREAM(DirError)

// The text of a system error as the engine shows it: the system's message, or
// "ruta con un byte nulo" for a path with a NUL byte.
std::string system_text(const std::error_code& code);
// The error of a path that holds a NUL byte.
std::error_code nul_in_path();

// Creates the folder and its missing parents, each new one with mode 0700
// whatever the process's umask; an existing folder is left as it is.
Result<void, std::error_code> create_private_dir(const std::filesystem::path& dir);

// Nothing when only this user can change what is in the folder: the path
// itself (not a link) is a folder owned by the effective user, with no write
// permission for group or others.
Result<void, DirError> check_private_dir(const std::filesystem::path& dir);

// Bytes available to unprivileged users on the volume holding `path`.
Result<std::uint64_t, std::error_code> free_space(const std::filesystem::path& path);

}  // namespace varko::core
