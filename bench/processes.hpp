// Processes of a benchmark: the CPU time a process (or a process and every
// process under it) has used, read from /proc, and a long-running program
// whose output goes to a log file, stopped when the object goes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace varko::bench {

// CPU seconds (user + system) the process has used so far, with those of
// its children it has waited for when `reaped` is set; 0 once it is gone.
inline double cpu_seconds(pid_t pid, bool reaped = false) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(f, s);
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string cur;
  for (std::size_t k = close + 2; k <= s.size(); ++k) {
    if (k == s.size() || s[k] == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(s[k]);
    }
  }
  if (fields.size() < 13) return 0;
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  if (reaped && fields.size() >= 15) ticks += std::stod(fields[13]) + std::stod(fields[14]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processes started by any thread of `pid`.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(tasks + "/" + e->d_name + "/children");
    pid_t child = 0;
    while (f >> child) out.push_back(child);
  }
  ::closedir(d);
  return out;
}

// The process and every process under it, alive now.
inline std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> all{pid};
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (pid_t c : children_of(all[i])) all.push_back(c);
  }
  return all;
}

// CPU seconds of the process and of the processes under it that are alive.
inline double tree_cpu_seconds(pid_t pid) {
  double sum = 0;
  for (pid_t p : process_tree(pid)) sum += cpu_seconds(p);
  return sum;
}

// The peak resident size of a process so far (VmHWM), in MiB; 0 once gone.
inline double peak_rss_mb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Starts this process's peak resident size afresh from its current size.
inline void reset_own_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A program run with this process's environment, changed by `env` ("NAME=value"
// sets, "NAME=" removes), its standard input empty and both outputs in `log`.
// The object sends SIGTERM when it goes, and SIGKILL after 5 s.
class Program {
 public:
  Program(std::vector<std::string> args, const std::filesystem::path& log, const std::vector<std::string>& env = {}) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      bool replaced = false;
      for (const auto& o : env) replaced = replaced || v.starts_with(o.substr(0, o.find('=') + 1));
      if (!replaced) vars.emplace_back(v);
    }
    for (const auto& o : env) {
      if (o.back() != '=') vars.push_back(o);
    }
    std::vector<char*> envp, argv;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { stop(); }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace varko::bench
