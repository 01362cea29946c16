// Machine information on Linux.
#include "varko/api/machine.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <map>
#include <vector>

#include "varko/base/encoding.hpp"
#include "varko/base/files.hpp"

extern char** environ;

namespace varko::api {
namespace {

constexpr std::size_t kMaxChars = 64;
constexpr std::size_t kMaxOutput = 4096;
constexpr std::uint64_t kMaxOsRelease = 64 * 1024;

// The next code point of UTF-8 text, U+FFFD for an invalid sequence (which
// then takes one byte).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size() || !is_utf8(s.substr(i, len))) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool is_space(char32_t cp) {
  return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// One value of os-release: unquoted, or in double or single quotes, with
// backslash escapes in double quotes.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) {
        out += v[++i];
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return std::string(v);
}

// Runs a program with its arguments, standard input from /dev/null,
// standard error discarded; its standard output when it exited with 0.
std::optional<std::string> run_program(const char* path, std::vector<std::string> args) {
  if (::access(path, X_OK) != 0) return std::nullopt;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours reaches the program.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  std::array<char, 512> buf;
  while (true) {
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < kMaxOutput) text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::optional<std::string> read_os_release(const char* path) {
  auto bytes = fs::read_file(path, kMaxOsRelease);
  if (!bytes) return std::nullopt;
  return std::string(as_text(*bytes));
}

}  // namespace

std::optional<std::string> clean(std::string_view text) {
  std::vector<char32_t> kept;
  for (std::size_t i = 0; i < text.size() && kept.size() < kMaxChars;) {
    char32_t cp = next_code_point(text, i);
    if (!is_control(cp)) kept.push_back(cp);
  }
  std::size_t b = 0, e = kept.size();
  while (b < e && is_space(kept[b])) ++b;
  while (e > b && is_space(kept[e - 1])) --e;
  if (b == e) return std::nullopt;
  std::string out;
  for (std::size_t i = b; i < e; ++i) append_utf8(out, kept[i]);
  return out;
}

std::optional<std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first assignment of a name counts.
    values.emplace(std::string(line.substr(0, eq)), unquote(line.substr(eq + 1)));
  }
  auto get = [&](std::string_view k) -> std::optional<std::string> {
    auto it = values.find(k);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  if (auto pretty = get("PRETTY_NAME")) return pretty;
  auto version = get("VERSION_ID");
  if (!version) return std::nullopt;
  return get("NAME").value_or("Linux") + " " + *version;
}

std::optional<std::string> pick_hostname(std::optional<std::string_view> pretty_output, std::string_view static_name) {
  if (pretty_output) {
    if (auto name = clean(*pretty_output)) return name;
  }
  return clean(static_name);
}

Machine Machine::detect() {
  Machine m;
  auto pretty = run_program("/usr/bin/hostnamectl", {"--pretty"});
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  m.hostname = pick_hostname(pretty ? std::optional<std::string_view>(*pretty) : std::nullopt, host);
  auto release = read_os_release("/etc/os-release");
  auto os = release ? parse_os_release(*release) : std::nullopt;
  if (!os) {
    release = read_os_release("/usr/lib/os-release");
    os = release ? parse_os_release(*release) : std::nullopt;
  }
  if (os) m.os_version = clean(*os);
  return m;
}

}  // namespace varko::api
