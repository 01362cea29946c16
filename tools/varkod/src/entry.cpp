#include "varko/agent/entry.hpp"

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <chrono>

#include "varko/agent/admin_roles.hpp"
#include "varko/agent/args.hpp"
#include "varko/agent/roles.hpp"
#include "varko/core/video_send.hpp"

namespace varko::agent {
namespace {

using Role = std::function<Result<void, std::string>(const Args&, Secrets&, TestHooks)>;

// The roles by their word. The administrative roles join this table.
const std::map<std::string_view, Role>& roles() {
  static const std::map<std::string_view, Role> table{
      {"agent", [](const Args& a, Secrets&, TestHooks h) { return agent_role(a, h); }},
      {"run", [](const Args& a, Secrets& s, TestHooks h) { return run_role(a, std::move(s), h); }},
      {"agent-install", [](const Args& a, Secrets&, TestHooks h) { return agent_install_role(a, h); }},
      {"agent-status", [](const Args& a, Secrets&, TestHooks) { return agent_status_role(a); }},
      {"agent-uninstall", [](const Args& a, Secrets&, TestHooks h) { return agent_uninstall_role(a, h); }},
  };
  return table;
}

bool windows_only(std::string_view word) {
  return word == "install" || word == "enroll" || word == "status" || word == "service" || word == "uninstall";
}

int usage_failure(const std::string& message) {
  std::fprintf(stderr, "%s\n\n%s\n", message.c_str(), usage_text().c_str());
  return 2;
}

}  // namespace

int varkod_main(int argc, char** argv, TestHooks hooks) {
  // A write to a pipe whose reader has gone fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // The secrets leave the environment before anything else runs, so that no
  // child (the helper, the capture helper) inherits them.
  Secrets secrets = Secrets::take();
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto args = Args::parse(words);
  if (!args) return usage_failure(args.error());
  if (args->role == "helper") return helper_role(args->on("--synthetic"), args->on("--system"));
  if (windows_only(args->role)) {
    std::fprintf(stderr, "error: esta orden sólo existe en Windows; aquí, `varkod run`\n");
    return 1;
  }
  auto role = roles().find(args->role);
  if (role == roles().end()) return usage_failure("orden desconocida: " + args->role);
  auto done = role->second(*args, secrets, hooks);
  if (!done) std::fprintf(stderr, "error: %s\n", done.error().c_str());
  const int code = done ? 0 : 1;
  // A video pump thread may still wait for a frame of the helper that is
  // gone; it must not see the process's statics go away under it.
  if (!core::wait_video_pumps_idle(std::chrono::milliseconds(2000))) {
    std::fflush(nullptr);
    ::_exit(code);
  }
  return code;
}

}  // namespace varko::agent
