// The agent as a systemd user service: the unit that starts `varkod agent`
// at each graphical login and keeps it running, the autostart entry for
// desktops that never reach graphical-session.target, and the systemctl
// calls that load, start and stop it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "varko/agent/settings.hpp"
#include "varko/base/result.hpp"

namespace varko::agent {

inline constexpr const char* kUnitName = "varko-agent.service";

// The unit for the running varkod `exe` and the absolute data folder `data`,
// both made text (invalid UTF-8 replaced). A path systemd cannot carry is
// refused: "{path}: systemd no admite este carácter en la ruta".
Result<std::string, std::string> unit(const std::filesystem::path& exe, const std::filesystem::path& data);
// The installed marker: the user's unit folder + "varko-agent.service";
// "falta la variable de entorno HOME" without one.
Result<std::filesystem::path, std::string> unit_path();
// The desktop's autostart entry, and its text.
Result<std::filesystem::path, std::string> autostart_path();
const std::string& autostart_entry();

namespace systemd {

// The program: /usr/bin/systemctl; a build for tests takes VK_SYSTEMCTL when
// it is set, any other build refuses it ("VK_SYSTEMCTL sólo existe en builds
// de pruebas").
Result<std::string, std::string> program(TestHooks hooks);

// Runs `program --user verb args…` with standard output discarded and
// waits for it. "systemctl: {error}" when it cannot start, "systemctl
// {verb}: {standard error}" when it fails, "systemctl {verb}: sin
// respuesta" when it is still running after `limit` (it is killed then).
Result<void, std::string> systemctl(const std::string& program, const std::string& verb,
                                    const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// Stops and disables the agent; the outcome is ignored.
void unload(const std::string& program);

}  // namespace systemd
}  // namespace varko::agent
