#include "varko/agent/user_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "varko/base/places.hpp"
#include "varko/base/test_hooks.hpp"
#include "varko/base/unit_text.hpp"
#include "varko/link/helper_out.hpp"

extern char** environ;

namespace varko::agent {
namespace {

constexpr std::size_t kMaxErrorOutput = 64 * 1024;

std::string refused(const std::string& path) { return path + ": systemd no admite este carácter en la ruta"; }

std::string trimmed(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// This environment without the two secrets (the entry took them out
// already; a child never gets them in any case).
std::vector<char*> child_environment() {
  std::vector<char*> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.rfind("VK_ENROLL_TOKEN=", 0) == 0 || v.rfind("VK_UNATTENDED=", 0) == 0) continue;
    out.push_back(*e);
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::string, std::string> unit(const std::filesystem::path& exe, const std::filesystem::path& data) {
  const std::string exe_text = link::valid_utf8(exe.string());
  const std::string data_text = link::valid_utf8(data.string());
  const auto program = base::unit_quote(exe_text, base::UnitWord::Program);
  if (!program) return err(refused(exe_text));
  const auto argument = base::unit_quote(data_text, base::UnitWord::Argument);
  if (!argument) return err(refused(data_text));
  return "[Unit]\n"
         "Description=Agente de varko: este equipo disponible para acceso remoto\n"
         "PartOf=graphical-session.target\n"
         "After=graphical-session.target\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=exec\n"
         "ExecStart=" +
         *program + " agent --data " + *argument +
         "\n"
         "Restart=always\n"
         "RestartSec=2\n"
         "RestartPreventExitStatus=203\n"
         "KillMode=mixed\n"
         "\n"
         "[Install]\n"
         "WantedBy=graphical-session.target\n";
}

Result<std::filesystem::path, std::string> unit_path() {
  auto p = base::places::unit_path(base::places::Env::current());
  if (!p) return err(std::string("falta la variable de entorno HOME"));
  return *p;
}

Result<std::filesystem::path, std::string> autostart_path() {
  auto p = base::places::autostart_path(base::places::Env::current());
  if (!p) return err(std::string("falta la variable de entorno HOME"));
  return *p;
}

const std::string& autostart_entry() {
  static const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=varko\n"
      "Exec=/usr/bin/systemctl --user restart varko-agent.service\n"
      "NotShowIn=GNOME;KDE;\n"
      "NoDisplay=true\n";
  return text;
}

namespace systemd {

Result<std::string, std::string> program(TestHooks hooks) {
  if (hooks == TestHooks::Refused) {
    if (auto r = refused_test_hook({"VK_SYSTEMCTL"})) return err(r->text);
    return std::string("/usr/bin/systemctl");
  }
  const char* v = std::getenv("VK_SYSTEMCTL");
  if (v != nullptr && *v != '\0') return std::string(v);
  return std::string("/usr/bin/systemctl");
}

Result<void, std::string> systemctl(const std::string& program, const std::string& verb,
                                    const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return err("systemctl: " + errno_text(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, errpipe[1], 2);
  std::vector<std::string> words{program, "--user", verb};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  auto env = child_environment();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(errpipe[1]);
  if (rc != 0) {
    ::close(errpipe[0]);
    return err("systemctl: " + errno_text(rc));
  }
  // Its standard error to its end (the end of the program, or of whatever
  // it left running with that pipe), within the limit.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool late = false;
  std::array<char, 4096> buf{};
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{errpipe[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    const ssize_t got = ::read(errpipe[0], buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (output.size() < kMaxErrorOutput) output.append(buf.data(), static_cast<std::size_t>(got));
  }
  ::close(errpipe[0]);
  // Its end, within the same limit (a program that closed its standard
  // error may still run; one that ended while a child of it holds the pipe
  // counts as ended).
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return err("systemctl " + verb + ": " + errno_text(errno));
    if (late || std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return err("systemctl " + verb + ": sin respuesta");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return err("systemctl " + verb + ": " + trimmed(link::valid_utf8(output)));
}

void unload(const std::string& program) { (void)systemctl(program, "disable", {"--now", kUnitName}); }

}  // namespace systemd
}  // namespace varko::agent
