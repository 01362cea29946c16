// The processes a test started, read from /proc: which of this process's
// children (or of another process's) run a given program, and which have
// ended without being reaped.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace varko::agent::testing {

// Processes whose parent is `parent` and whose command line starts with
// `what` (arguments separated by NUL); with `zombies`, only those that have
// ended and wait to be reaped.
inline std::vector<pid_t> children_of(pid_t parent, const std::string& what, bool zombies = false) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
        ppid != parent || (zombies && state != 'Z')) {
      continue;
    }
    std::ifstream cmd("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.rfind(what, 0) == 0) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace varko::agent::testing
