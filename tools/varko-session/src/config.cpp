#include "varko/sidecar/config.hpp"

#include <array>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "varko/base/encoding.hpp"

namespace varko::sidecar {

namespace {

constexpr std::array<std::string_view, 8> kValueOptions{"--data", "--api",          "--signal",   "--root",
                                                       "--sig",  "--socket",       "--video-socket", "--files-dir"};
constexpr std::array<std::string_view, 3> kFlags{"--tcp", "--tcp-video", "--relay"};

bool is_one_of(std::string_view arg, std::span<const std::string_view> names) {
  for (auto n : names) {
    if (arg == n) return true;
  }
  return false;
}

}  // namespace

Result<Config, SessionError> Config::from_args(std::span<const std::string> args, std::optional<std::string> token) {
  // Option names are matched whole: no abbreviations and no "--name=value".
  // A value option takes the next argument whatever it looks like; it is
  // handed on joined to its name so that the parser below takes it as is.
  std::vector<std::string> normal;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (is_one_of(a, kFlags)) {
      normal.push_back(a);
      continue;
    }
    if (a == "--help") return err(SessionError::usage());
    if (!is_one_of(a, kValueOptions)) return err(SessionError::unexpected(a));
    if (i + 1 == args.size()) return err(SessionError::no_value(a));
    const std::string& value = args[++i];
    if (a == "--files-dir" && !std::filesystem::path(value).is_absolute()) return err(SessionError::files_dir());
    normal.push_back(a + "=" + value);
  }

  Config c;
  std::string socket, sig, video_socket, files_dir;
  bool tcp = false;
  CLI::App app("varko-session");
  app.set_help_flag();
  auto take_last = [](CLI::Option* o) { o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast); };
  std::string data;
  auto* o_data = app.add_option("--data", data);
  auto* o_api = app.add_option("--api", c.api);
  auto* o_signal = app.add_option("--signal", c.signal);
  auto* o_root = app.add_option("--root", c.root);
  auto* o_sig = app.add_option("--sig", sig);
  auto* o_socket = app.add_option("--socket", socket);
  auto* o_video = app.add_option("--video-socket", video_socket);
  auto* o_files = app.add_option("--files-dir", files_dir);
  for (auto* o : {o_data, o_api, o_signal, o_root, o_sig, o_socket, o_video, o_files}) take_last(o);
  app.add_flag("--tcp", tcp)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--tcp-video", c.tcp_video)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--relay", c.relay)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::vector<std::string> reversed(normal.rbegin(), normal.rend());  // CLI11 takes them back to front
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return err(SessionError::unexpected(e.what()));
  }
  c.data = data;

  for (auto [name, o] : {std::pair{"--data", o_data}, {"--api", o_api}, {"--signal", o_signal}, {"--root", o_root}}) {
    if (o->count() == 0) return err(SessionError::missing(name));
  }
  if (o_sig->count() > 0) c.sig = sig;
  if (o_files->count() > 0) c.files_dir = files_dir;

  if (token && !is_utf8(*token)) token.reset();
  if (tcp) {
    if (!token || token->size() < kMinSecretBytes) return err(SessionError::tcp_secret());
    if (token->size() > kMaxSecretBytes) return err(SessionError::tcp_secret_long());
    c.token.emplace(std::string_view(*token));
    c.socket.clear();
  } else {
    if (o_socket->count() == 0) return err(SessionError::missing("--socket"));
    c.socket = socket;
    if (o_video->count() > 0) c.video_socket = video_socket;
  }
  if (token) wipe(token->data(), token->size());
  return c;
}

std::string usage_text() {
  return text(SessionError::usage()) +
         " [opciones]\n"
         "\n"
         "  --data DIR            carpeta de estado de este equipo (clave, sesión, host.json)\n"
         "  --api URL             URL base de la API del servicio (https://…)\n"
         "  --signal URL          URL de señalización del servicio (wss://…)\n"
         "  --root KID:CLAVE      ancla de confianza del servicio\n"
         "  --sig KID:CLAVE       clave de firma de señalización\n"
         "  --socket RUTA         socket Unix de control (órdenes y eventos, JSON por líneas)\n"
         "  --video-socket RUTA   socket Unix del vídeo de las sesiones de visor\n"
         "  --files-dir DIR       carpeta absoluta de los archivos recibidos\n"
         "  --tcp                 control por TCP en 127.0.0.1 (secreto en VK_SESSION_TOKEN)\n"
         "  --tcp-video           también el vídeo por TCP\n"
         "  --relay               sólo rutas por relé (TURN)\n"
         "  --help                esta ayuda\n";
}

Result<::varko::proto::Trust, SessionError> trust_of(const Config& config) {
  auto t = ::varko::proto::Trust::parse(config.root, config.sig ? std::optional<std::string_view>(*config.sig) : std::nullopt);
  if (!t) return err(SessionError::trust(::varko::proto::text(t.error())));
  return std::move(*t);
}

}  // namespace varko::sidecar
