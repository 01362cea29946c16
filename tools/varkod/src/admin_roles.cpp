#include "varko/agent/admin_roles.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "varko/agent/roles.hpp"
#include "varko/agent/user_service.hpp"
#include "varko/base/files.hpp"

namespace varko::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatusWait = 40s;
constexpr auto kStatusPoll = 300ms;
constexpr auto kAfterUnload = 500ms;

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Result<std::filesystem::path, std::string> running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(ec.message());
  return p;
}

// The wall clock as status.json's modification time counts it.
timespec wall_now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

Result<void, std::string> write_file(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return err(path.parent_path().string() + ": " + ec.message());
  // Atomically: the unit's presence is what "installed" means.
  auto w = fs::replace_file(path, as_bytes(text), 0644);
  if (!w) return err(path.string() + ": " + fs::text(w.error()));
  return {};
}

// Deletes `path`: true when it was there, false when it was not.
Result<bool, std::string> remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  const bool removed = std::filesystem::remove(path, ec);
  if (ec) return err(path.string() + ": " + ec.message());
  return removed;
}

}  // namespace

std::string status_report(const StatusFile& s) {
  std::string out;
  out += "estado:       " + s.device + "\n";
  out += "ID:           " + s.display_id.value_or("(aún sin ID)") + "\n";
  out += s.enrollment ? "organización: " + *s.enrollment + "\n" : std::string("organización: sin organización\n");
  out += std::string("contraseña:   ") + (s.has_password ? "definida" : "sin definir") + "\n";
  out += std::string("pantalla:     ") + (s.helper ? "disponible" : "sin ayudante") + "\n";
  if (s.error) out += "aviso:        " + *s.error + "\n";
  return out;
}

Result<void, std::string> agent_install_role(const Args& args, TestHooks hooks) {
  VARKO_TRY(auto exe, running_executable());
  VARKO_TRY(auto data_given, data_of(args));
  // The unit runs in $HOME: the data folder as an absolute path.
  std::error_code ec;
  const std::filesystem::path data = std::filesystem::absolute(data_given, ec);
  if (ec) return err(data_given.string() + ": " + ec.message());
  VARKO_TRY(auto settings, Settings::of_args(args, data));
  VARKO_TRY(auto process, process_hooks(hooks));
  VARKO_TRY(auto checked, config(settings, process));
  (void)checked;
  const bool own_unit = args.get("--unit").ok();
  std::string program;
  if (!own_unit) {
    VARKO_TRY(program, systemd::program(hooks));
  }
  // Paths systemd cannot carry are refused before anything is written.
  VARKO_TRY(auto unit_text, unit(exe, data));
  std::filesystem::path unit_file;
  if (auto given = args.get("--unit")) {
    unit_file = *given;
  } else {
    VARKO_TRY(unit_file, unit_path());
  }

  VARKO_TRY_VOID(prepare_data_folder(data));
  VARKO_TRY_VOID(write_config(data, settings));
  VARKO_TRY_VOID(write_file(unit_file, unit_text));
  if (!own_unit) {
    VARKO_TRY(auto entry, autostart_path());
    VARKO_TRY_VOID(write_file(entry, autostart_entry()));
  }
  print("configuración: " + (data / "config.json").string());
  print("agente:        " + unit_file.string());
  if (own_unit) {
    print("(con --unit no se carga en systemd)");
    return {};
  }

  systemd::unload(program);
  // Taken once the earlier agent has stopped: its last status is older.
  const timespec t0 = wall_now();
  std::this_thread::sleep_for(kAfterUnload);
  auto loaded = systemd::systemctl(program, "daemon-reload", {});
  if (loaded) loaded = systemd::systemctl(program, "enable", {"--now", kUnitName});
  if (!loaded) return err(loaded.error() + ". El agente necesita una sesión de escritorio iniciada en este equipo");
  print("agente cargado");

  const auto status_path = data / "status.json";
  std::optional<StatusFile> latest;
  const auto deadline = std::chrono::steady_clock::now() + kStatusWait;
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    if (::stat(status_path.c_str(), &st) == 0 && !earlier(st.st_mtim, t0)) {
      if (auto s = read_status(data)) {
        latest = std::move(*s);
        if (latest->device == "online" || latest->error) break;
      }
    }
    std::this_thread::sleep_for(kStatusPoll);
  }
  if (latest) {
    const std::string report = status_report(*latest);
    std::fwrite(report.data(), 1, report.size(), stdout);
  } else {
    print("el agente aún no publicó su estado; mira " + (data / "varkod.log").string());
  }
  return {};
}

Result<void, std::string> agent_status_role(const Args& args) {
  VARKO_TRY(auto data, data_of(args));
  auto s = read_status(data);
  if (!s) return err((data / "status.json").string() + ": no se pudo leer");
  const std::string report = status_report(*s);
  std::fwrite(report.data(), 1, report.size(), stdout);
  return {};
}

Result<void, std::string> agent_uninstall_role(const Args& args, TestHooks hooks) {
  const bool own_unit = args.get("--unit").ok();
  std::string program;
  if (!own_unit) {
    VARKO_TRY(program, systemd::program(hooks));
    systemd::unload(program);
  }
  std::filesystem::path unit_file;
  if (auto given = args.get("--unit")) {
    unit_file = *given;
  } else {
    VARKO_TRY(unit_file, unit_path());
  }
  VARKO_TRY(bool removed, remove_file(unit_file));
  print(removed ? "agente quitado" : "el agente no estaba instalado");
  if (!own_unit) {
    VARKO_TRY(auto entry, autostart_path());
    VARKO_TRY(bool had_entry, remove_file(entry));
    (void)had_entry;
    (void)systemd::systemctl(program, "daemon-reload", {});
  }
  VARKO_TRY(auto data, data_of(args));
  print("los datos del equipo siguen en " + data.string());
  return {};
}

}  // namespace varko::agent
