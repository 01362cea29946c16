#include "varko/agent/args.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "varko/base/encoding.hpp"
#include "varko/base/places.hpp"

namespace varko::agent {
namespace {

constexpr std::array<std::string_view, 9> kValued{"--data",     "--api",   "--signal", "--root",  "--sig",
                                                  "--tls-pins", "--plist", "--unit",   "--public"};
constexpr std::array<std::string_view, 3> kFlags{"--synthetic", "--system", "--no-sas"};

bool valued(std::string_view a) { return std::find(kValued.begin(), kValued.end(), a) != kValued.end(); }

// Where --unit and its alias --plist keep their value.
std::string key_of(std::string_view option) { return option == "--plist" ? "--unit" : std::string(option); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

const std::string& usage_text() {
  static const std::string text =
      "uso:\n"
      "  varkod run --data DIR --api URL --signal URL --root KID:CLAVE [--synthetic] [--public ARCHIVO]\n"
      "  varkod install --api URL --signal URL --root KID:CLAVE [--no-sas] [--tls-pins PINS]   (Windows, "
      "administrador)\n"
      "  varkod enroll      aplica VK_ENROLL_TOKEN y VK_UNATTENDED al servicio  (Windows, administrador)\n"
      "  varkod status      estado e ID del equipo                             (Windows, administrador)\n"
      "  varkod uninstall   quita el servicio; los datos del equipo se conservan\n"
      "  varkod agent-install --api URL --signal URL --root KID:CLAVE [--tls-pins PINS]   (Linux: agente del "
      "usuario)\n"
      "  varkod agent-status | agent-uninstall                                            (Linux)\n"
      "\n"
      "entorno (nunca en la línea de órdenes):\n"
      "  VK_ENROLL_TOKEN   token de enrolamiento creado en la consola de la organización\n"
      "  VK_UNATTENDED     contraseña de acceso desatendido (8 caracteres o más)";
  return text;
}

Result<Args, std::string> Args::parse(const std::vector<std::string>& argv) {
  if (argv.empty()) return err(std::string("falta la orden"));
  Args args;
  args.role = argv[0];
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (valued(a)) {
      if (i + 1 >= argv.size()) return err(a + " sin valor");
      args.options[key_of(a)] = argv[++i];
    } else if (std::find(kFlags.begin(), kFlags.end(), a) != kFlags.end()) {
      args.flags.push_back(a);
    } else {
      // Only what stands before an equals sign is repeated: the rest may be
      // a secret typed where it does not belong.
      const std::string shown = a.substr(0, a.find('='));
      const std::string folded = lower(a);
      for (std::string_view word : {"token", "password", "unattended"}) {
        if (folded.find(word) != std::string::npos) {
          return err(shown + " no se admite: los secretos van en el entorno (VK_ENROLL_TOKEN, VK_UNATTENDED)");
        }
      }
      return err("opción desconocida: " + shown);
    }
  }
  return args;
}

Result<std::string, std::string> Args::get(std::string_view name) const {
  auto it = options.find(key_of(name));
  if (it == options.end()) return err("falta " + std::string(name));
  return it->second;
}

bool Args::on(std::string_view flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }

Result<std::filesystem::path, std::string> home() {
  auto h = base::places::home(base::places::Env::current());
  if (!h) return err(std::string("falta la variable de entorno HOME"));
  return *h;
}

Result<std::filesystem::path, std::string> data_of(const Args& args) {
  if (auto d = args.get("--data")) return std::filesystem::path(*d);
  auto folder = base::places::agent_data_dir(base::places::Env::current());
  if (!folder) return err(std::string("falta la variable de entorno HOME"));
  return *folder;
}

std::optional<SecretBytes> Secrets::from_env(const char* name) {
  char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  const std::size_t n = std::strlen(v);
  std::optional<SecretBytes> out;
  const std::string_view text(v, n);
  if (!blank(text) && is_utf8(text)) out.emplace(text);
  wipe(v, n);
  ::unsetenv(name);
  return out;
}

Secrets Secrets::take() { return Secrets{from_env("VK_ENROLL_TOKEN"), from_env("VK_UNATTENDED")}; }

}  // namespace varko::agent
