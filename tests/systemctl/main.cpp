// varko-systemctl-prueba: a recording stand-in for `systemctl --user`, named
// by VK_SYSTEMCTL in the agent's tests, for machines without a user manager.
// Its state lives in the folder VK_SYSTEMCTL_STATE:
//   calls          each argument vector (after the program), one line each
//   pid            the process started from the unit's ExecStart=
//   fail-<verb>    makes <verb> fail: the exit status on the first line, the
//                  standard error after it
//   hang-<verb>    makes <verb> never end
//   environment    the manager's own environment, NAME=VALUE a line, as
//                  `set-environment` left it
// `enable --now` and `restart` start the unit's program (the unit of the
// user's configuration folder) detached, in a session of its own, with the
// caller's environment under the manager's; `disable --now` and `restart`
// stop the one started with SIGTERM and wait for its end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "varko/base/places.hpp"
#include "varko/base/unit_text.hpp"

namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

fsys::path state_dir() {
  const char* d = std::getenv("VK_SYSTEMCTL_STATE");
  return d != nullptr ? fsys::path(d) : fsys::path(".");
}

std::optional<std::string> read_text(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The words of the ExecStart= line after the program: bare words, or
// double-quoted ones with the escapes the agent writes.
std::vector<std::string> exec_arguments(const std::string& unit) {
  std::istringstream lines(unit);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("ExecStart=", 0) == 0) break;
    line.clear();
  }
  std::vector<std::string> words;
  std::size_t i = std::strlen("ExecStart=");
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::string w;
    if (line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
          char e = line[++i];
          if (e == 't') {
            w += '\t';
          } else if (e == 'x' && i + 2 < line.size()) {
            w += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
            i += 2;
          } else {
            w += e;
          }
        } else if ((c == '$' || c == '%') && i + 1 < line.size() && line[i + 1] == c) {
          w += c;
          ++i;
        } else {
          w += c;
        }
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ') w += line[i++];
    }
    words.push_back(w);
  }
  if (!words.empty()) words.erase(words.begin());
  return words;
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// Waits up to `limit` for the process to end, on its pidfd (readable once it
// has exited); true when it is gone.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return gone(pid);
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return gone(pid);
}

void stop_started() {
  const auto pid_file = state_dir() / "pid";
  auto text = read_text(pid_file);
  if (!text) return;
  const pid_t pid = static_cast<pid_t>(std::atoi(text->c_str()));
  if (pid > 0 && !gone(pid)) {
    ::kill(pid, SIGTERM);
    if (!wait_gone(pid, 30s)) {
      ::kill(pid, SIGKILL);
      (void)wait_gone(pid, 30s);
    }
  }
  fsys::remove(pid_file);
}

// The manager's environment: what `set-environment` stored, in order.
std::vector<std::string> manager_environment() {
  std::vector<std::string> out;
  std::istringstream lines(read_text(state_dir() / "environment").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.find('=') != std::string::npos) out.push_back(line);
  }
  return out;
}

// `set-environment NAME=VALUE…`: each assignment replaces the one of the
// same name.
int set_environment(int argc, char** argv) {
  std::vector<std::string> env = manager_environment();
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "Invalid environment assignment: %s\n", a.c_str());
      return 1;
    }
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, eq + 1, a, 0, eq + 1) == 0; });
    env.push_back(a);
  }
  std::ofstream out(state_dir() / "environment", std::ios::trunc);
  for (const auto& e : env) out << e << "\n";
  return out ? 0 : 1;
}

int start_unit() {
  auto unit_file = varko::base::places::unit_path(varko::base::places::Env::current());
  auto unit = unit_file ? read_text(*unit_file) : std::nullopt;
  auto program = unit ? varko::base::exec_start_program(*unit) : std::nullopt;
  if (!program) {
    std::fprintf(stderr, "Failed to enable unit: Unit file varko-agent.service does not exist.\n");
    return 1;
  }
  std::vector<std::string> words = exec_arguments(*unit);
  words.insert(words.begin(), *program);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (const auto& e : manager_environment()) {
    const auto eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 1;
  const auto out = (state_dir() / "agent.out").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(null_in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(argv[0], argv.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(203);
  }
  ::close(report[1]);
  int e = 0;
  const bool failed = ::read(report[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e);
  ::close(report[0]);
  if (failed) {
    ::waitpid(pid, nullptr, 0);
    std::fprintf(stderr, "Job for varko-agent.service failed: %s\n", std::strerror(e));
    return 1;
  }
  std::ofstream(state_dir() / "pid") << pid << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  {
    std::ofstream calls(state_dir() / "calls", std::ios::app);
    calls << line << "\n";
    if (std::getenv("VK_UNATTENDED") != nullptr || std::getenv("VK_ENROLL_TOKEN") != nullptr) {
      calls << "(un secreto en el entorno)\n";
    }
  }
  if (argc < 3 || std::string(argv[1]) != "--user") {
    std::fprintf(stderr, "sólo --user\n");
    return 1;
  }
  const std::string verb = argv[2];
  if (fsys::exists(state_dir() / ("hang-" + verb))) {
    for (;;) ::pause();
  }
  if (auto fail = read_text(state_dir() / ("fail-" + verb))) {
    const auto nl = fail->find('\n');
    std::fputs(nl == std::string::npos ? "" : fail->c_str() + nl + 1, stderr);
    return std::atoi(fail->c_str());
  }
  if (verb == "set-environment") return set_environment(argc, argv);
  const bool now = argc > 3 && std::string(argv[3]) == "--now";
  if (verb == "disable" && now) stop_started();
  if (verb == "restart") stop_started();
  if ((verb == "enable" && now) || verb == "restart") return start_unit();
  return 0;
}
