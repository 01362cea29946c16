#include "varko/base/places.hpp"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "varko/base/encoding.hpp"

namespace varko::base::places {
namespace {

namespace fsys = std::filesystem;

std::optional<fsys::path> absolute(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fsys::path(*value);
}

std::optional<std::string> variable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<fsys::path> config_home(const Env& env) {
  if (auto dir = absolute(env.xdg_config_home)) return dir;
  if (auto h = home(env)) return *h / ".config";
  return std::nullopt;
}

// user-dirs.dirs is small; anything larger is not one.
constexpr std::size_t kMaxUserDirs = 64 * 1024;

// The file's text, or none when it is missing, not a regular file, too large
// or unreadable. A link is followed: the file is the user's own, and
// dotfile managers often link it. Opened without blocking, so that a named
// pipe in its place cannot hang the caller.
std::optional<std::string> read_small_file(const fsys::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxUserDirs) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (!failed) {
      text.resize(got);
      out = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The value with every $HOME and ${HOME} replaced by the home folder.
std::string expand_home(std::string_view value, const std::string& home_text) {
  std::string out;
  while (!value.empty()) {
    if (value.starts_with("${HOME}")) {
      out += home_text;
      value.remove_prefix(7);
    } else if (value.starts_with("$HOME") && (value.size() == 5 || !name_char(value[5]))) {
      out += home_text;
      value.remove_prefix(5);
    } else {
      out.push_back(value.front());
      value.remove_prefix(1);
    }
  }
  return out;
}

// The value of one line `XDG_DOWNLOAD_DIR=...`, blanks allowed around the
// name, the "=" and the value; a double-quoted value may hold blanks and
// backslash escapes. None for any other line.
std::optional<std::string> download_line(std::string_view line) {
  constexpr std::string_view kName = "XDG_DOWNLOAD_DIR";
  line = skip_blanks(line);
  if (!line.starts_with(kName)) return std::nullopt;
  line = skip_blanks(line.substr(kName.size()));
  if (line.empty() || line.front() != '=') return std::nullopt;
  line = skip_blanks(line.substr(1));
  std::string value;
  if (!line.empty() && line.front() == '"') {
    std::size_t i = 1;
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value.push_back(line[i]);
    }
    if (i == line.size()) return std::nullopt;  // no closing quote
  } else {
    while (!line.empty() && !blank(line.front()) && line.front() != '\r') {
      value.push_back(line.front());
      line.remove_prefix(1);
    }
  }
  return value;
}

// The download folder user-dirs.dirs names: its last XDG_DOWNLOAD_DIR line
// whose value, $HOME expanded, is absolute.
std::optional<fsys::path> user_download_dir(std::string_view text, const fsys::path& home_dir) {
  std::optional<fsys::path> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto value = download_line(line);
    if (!value) continue;
    std::string path = expand_home(*value, home_dir.string());
    if (!path.empty() && path.front() == '/') found = fsys::path(std::move(path));
  }
  return found;
}

}  // namespace

Env Env::current() {
  return Env{variable("HOME"),          variable("XDG_DATA_HOME"), variable("XDG_CONFIG_HOME"),
             variable("XDG_RUNTIME_DIR"), variable("TMPDIR"),        variable("VK_DATA_DIR")};
}

std::optional<fsys::path> home(const Env& env) { return absolute(env.home); }

std::optional<fsys::path> agent_data_dir(const Env& env) {
  if (auto dir = absolute(env.xdg_data_home)) return *dir / "varko";
  if (auto h = home(env)) return *h / ".local" / "share" / "varko";
  return std::nullopt;
}

std::optional<fsys::path> app_data_dir(const Env& env) {
  if (env.vk_data_dir && !env.vk_data_dir->empty()) return fsys::path(*env.vk_data_dir);
  if (auto dir = agent_data_dir(env)) return *dir / "visor";
  return std::nullopt;
}

std::optional<fsys::path> unit_path(const Env& env) {
  if (auto dir = config_home(env)) return *dir / "systemd" / "user" / "varko-agent.service";
  return std::nullopt;
}

std::optional<fsys::path> autostart_path(const Env& env) {
  if (auto dir = config_home(env)) return *dir / "autostart" / "varko-agent.desktop";
  return std::nullopt;
}

std::optional<fsys::path> download_dir(const Env& env) {
  const auto h = home(env);
  if (!h) return std::nullopt;
  if (auto text = read_small_file(*config_home(env) / "user-dirs.dirs")) {
    if (auto dir = user_download_dir(*text, *h)) return *dir / "varko";
  }
  return *h / "Downloads" / "varko";
}

fsys::path socket_base(const Env& env) {
  if (auto dir = absolute(env.xdg_runtime_dir)) return *dir;
  if (auto dir = absolute(env.tmpdir)) return *dir;
  return "/tmp";
}

fsys::path single_instance_socket(const Env& env, const fsys::path& app_data) {
  const std::string& text = app_data.native();
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_ctx ctx{};
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  sha256_digest(&ctx, digest.size(), digest.data());
  return socket_base(env) / ("varko-" + hex_encode(ByteView(digest).first(8)) + ".sock");
}

}  // namespace varko::base::places
