// Where the programs keep their files and meet each other: one function per
// path, computed from the environment given, so that the agent, the app, the
// installer and the sidecar agree on every folder.
//
// An XDG_* variable, TMPDIR and HOME count only when they hold an absolute
// path. A function that needs HOME gives none without one; the caller
// decides what that means (the agent refuses to run, the app falls back).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace varko::base::places {

// The variables the paths depend on, as the environment holds them (none:
// unset).
struct Env {
  std::optional<std::string> home;             // HOME
  std::optional<std::string> xdg_data_home;    // XDG_DATA_HOME
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> xdg_runtime_dir;  // XDG_RUNTIME_DIR
  std::optional<std::string> tmpdir;           // TMPDIR
  std::optional<std::string> vk_data_dir;      // VK_DATA_DIR

  // This process's environment.
  static Env current();
};

// HOME, when it is absolute.
std::optional<std::filesystem::path> home(const Env& env);

// The agent's data folder: $XDG_DATA_HOME/varko, else
// $HOME/.local/share/varko (the agent's --data comes before both).
std::optional<std::filesystem::path> agent_data_dir(const Env& env);

// The app's data folder: VK_DATA_DIR when set and not empty, else the
// agent's data folder + "/visor".
std::optional<std::filesystem::path> app_data_dir(const Env& env);

// The agent's systemd user unit, whose presence means "installed":
// $XDG_CONFIG_HOME/systemd/user/varko-agent.service, else the same under
// $HOME/.config.
std::optional<std::filesystem::path> unit_path(const Env& env);

// The desktop's autostart entry that restarts the agent at each login:
// $XDG_CONFIG_HOME/autostart/varko-agent.desktop, else the same under
// $HOME/.config.
std::optional<std::filesystem::path> autostart_path(const Env& env);

// Where received files land: the user's download folder + "/varko". The
// download folder is XDG_DOWNLOAD_DIR of user-dirs.dirs in the configuration
// folder ($XDG_CONFIG_HOME, else $HOME/.config), with $HOME expanded, when
// that gives an absolute path; else $HOME/Downloads. None without HOME.
// Reads that one small file.
std::optional<std::filesystem::path> download_dir(const Env& env);

// The folder under which the sidecar's private socket folders are made:
// $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
std::filesystem::path socket_base(const Env& env);

// The socket that keeps one app per data folder: the socket base +
// "/varko-" + the first 16 hexadecimal digits of the SHA-256 of the app's
// data folder + ".sock".
std::filesystem::path single_instance_socket(const Env& env, const std::filesystem::path& app_data);

}  // namespace varko::base::places
