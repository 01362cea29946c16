// Putting varko in its place and registering the agent: where a prefix is
// installed, the installation task (copy beside the destination, swap by
// rename, run `varkod agent-install`, undo everything on failure), the
// comparison of the running agent with this prefix's, the failure log and
// the agent's restart.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varko/base/places.hpp"
#include "varko/setup/agent_files.hpp"

namespace varko::setup {

// The programs of a prefix, copied from beside the installer into <dest>/bin.
inline constexpr const char* kPrograms[] = {"varko", "varko-session", "varkod", "varko-setup",
                                            "varko-captura-x11"};
inline constexpr const char* kUnitName = "varko-agent.service";
inline constexpr const char* kSystemctl = "/usr/bin/systemctl";

// Where a prefix is installed, given the folder of the running installer `e`
// and the user's own prefixes folder `u` (~/.local/opt): a prefix that lies
// directly in `shared` (/opt) or in `u` is installed where it is, under
// whatever name; anything else (an unpacked archive, /usr/local, a build
// tree) goes to u/varko.
std::filesystem::path installHome(const std::filesystem::path& e, const std::filesystem::path& u,
                                  const std::filesystem::path& shared = "/opt");

// The running prefix: the parent of `e` when `e` is a bin folder, else `e`.
std::filesystem::path runningPrefix(const std::filesystem::path& e);

// The places the installer works with, from the environment.
struct Places {
  std::filesystem::path home;     // HOME, or "." without an absolute one
  std::filesystem::path dataDir;  // the agent's data folder
  std::filesystem::path unit;     // the agent's unit: its presence means installed
  std::filesystem::path exeDir;   // the running installer's folder
  std::filesystem::path prefix;   // the running prefix
  std::filesystem::path userOpt;  // home/.local/opt
  std::filesystem::path shared;   // /opt
  std::filesystem::path installedPrefix() const { return installHome(exeDir, userOpt, shared); }
  std::filesystem::path ownAgent() const { return exeDir / "varkod"; }
  std::filesystem::path setupResource() const { return prefix / "share/varko/setup.json"; }
};
Places placesOf(const base::places::Env& env, const std::filesystem::path& exeDir,
                const std::filesystem::path& shared = "/opt");

// The program the installed unit runs; none without a readable unit or an
// ExecStart= that names one.
std::optional<std::filesystem::path> launchedAgent(const std::filesystem::path& unit);
// True when this prefix's own agent and the one the unit runs are byte for
// byte the same file contents; false when either is missing or unreadable.
bool sameAgent(const std::filesystem::path& ownAgent, const std::filesystem::path& unit);

// The agent's command line for agent-install.
std::vector<std::string> agentArguments(const Config& config);

// Writes setup.log in `folder`: the time in UTC, a space, the text and a line
// feed, replacing the file. Failures are ignored.
void record(const std::string& text, const std::filesystem::path& folder,
            std::chrono::system_clock::time_point now);

// The steps of the installation task at which a test may make it fail.
enum class InstallStep {
  Mkdir,      // creating the folder that holds the destination
  Copy,       // copying one file into the staging folder (`what` names it)
  MoveAside,  // renaming the installed prefix to <name>.anterior
  MoveIn,     // renaming the staging folder to the destination
  Launch,     // starting varkod agent-install
  MoveBack,   // renaming <name>.anterior back to the destination
};
// Called before each step: a text makes the step fail with it.
using InstallFault = std::function<std::optional<std::string>(InstallStep, const std::filesystem::path& what)>;

struct InstallJob {
  std::filesystem::path exeDir;  // where the programs are copied from
  std::filesystem::path source;  // the running prefix (its share/varko is copied)
  std::filesystem::path dest;
  std::filesystem::path dataDir;
  std::filesystem::path unit;
  std::filesystem::path shared;   // /opt
  std::filesystem::path userOpt;  // home/.local/opt
  base::places::Env env;          // given to varkod
  Config config;
  std::string systemctl = kSystemctl;  // another one is passed to varkod as VK_SYSTEMCTL
  std::function<std::chrono::system_clock::time_point()> wall;
  InstallFault fault;
};

// Runs the installation; blocks (run it off the GUI thread). None on
// success; otherwise the failure text, which has been written to setup.log.
//
// Not in place, the new prefix is copied into <name>.nuevo beside the
// destination and swapped in by two renames (the installed prefix goes to
// <name>.anterior first), so the destination is always either the old or the
// new prefix as a whole. A run that died between the renames is recovered at
// the start of the next one. When agent-install fails after an update, the
// old prefix, config.json and the unit are put back and the old agent is
// started again.
std::optional<std::string> runInstall(const InstallJob& job);

// Creates the folder and its missing parents, each private (0700).
void makePrivateFolders(const std::filesystem::path& folder);

// Restarts the agent through systemctl, detached; the outcome is not read.
void restartAgent(const std::string& systemctl);

}  // namespace varko::setup
