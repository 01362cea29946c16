#include "varko/app/data_folder.hpp"

#include <filesystem>

#include "varko/base/places.hpp"

namespace varko::app {

QString carpetaDeDatos() {
  auto env = base::places::Env::current();
  if (!base::places::home(env) && !(env.vk_data_dir && !env.vk_data_dir->empty())) {
    std::error_code ec;
    env.home = std::filesystem::current_path(ec).string();
  }
  auto carpeta = base::places::app_data_dir(env);
  return QString::fromStdString(carpeta ? carpeta->string() : std::string(".local/share/varko/visor"));
}

}  // namespace varko::app
