// Folders the app makes for its own files.
#pragma once

#include <filesystem>
#include <system_error>

namespace varko::app {

// Creates the folder and its missing parents, each new one with mode 0700
// whatever the umask; folders that exist are left as they are.
std::error_code crearCarpetaPrivada(const std::filesystem::path& carpeta);

}  // namespace varko::app
