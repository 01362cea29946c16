#include "carpetas.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace varko::app {

std::error_code crearCarpetaPrivada(const std::filesystem::path& carpeta) {
  std::filesystem::path parcial;
  for (const auto& parte : carpeta) {
    parcial /= parte;
    if (parte.empty() || parte == "/") continue;
    if (::mkdir(parcial.c_str(), 0700) == 0) {
      if (::chmod(parcial.c_str(), 0700) != 0) return {errno, std::generic_category()};
    } else if (errno != EEXIST) {
      return {errno, std::generic_category()};
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(carpeta, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace varko::app
