#include "varko/agent/roles.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "varko/agent/awake.hpp"
#include "varko/agent/control.hpp"
#include "varko/agent/host_loop.hpp"
#include "varko/agent/status.hpp"
#include "varko/base/files.hpp"
#include "varko/link/supervisor.hpp"
#include "varko/rt/task_group.hpp"

namespace varko::agent {

namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kLogLimit = 5 * 1024 * 1024;
constexpr rt::Duration kConfigCheck = 5s;
constexpr rt::Duration kExeCheck = 20s;

// One runtime thread per core, up to four, as the sidecar has.
std::size_t runtime_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

void install_logger(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto logger = std::make_shared<spdlog::logger>("varkod", std::move(sink));
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
}

Result<std::filesystem::path, std::string> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(ec.message());
  return p;
}

Result<std::unique_ptr<rt::Runtime>, std::string> make_runtime() {
  try {
    return std::make_unique<rt::Runtime>(runtime_threads());
  } catch (const std::exception& e) {
    return err(std::string("runtime: ") + e.what());
  }
}

// Sets `stop` at the first of the given signals.
rt::Task<void> on_signals(Stop& stop, std::vector<int> signals) {
  asio::signal_set set(co_await asio::this_coro::executor);
  for (int s : signals) {
    boost::system::error_code ec;
    set.add(s, ec);
  }
  co_await set.async_wait(asio::use_awaitable);
  stop.request();
}

std::string shown(const std::filesystem::path& p) { return p.string(); }

}  // namespace

std::optional<Stamp> stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

rt::Task<void> replaced(std::filesystem::path exe, std::optional<Stamp> first, rt::Clock& clock,
                        rt::Duration interval) {
  if (!first) {
    // Nothing to compare with: this branch never completes.
    for (;;) co_await clock.sleep_for(std::chrono::hours(24));
  }
  std::optional<Stamp> candidate;
  for (;;) {
    co_await clock.sleep_for(interval);
    const auto now = stamp(exe);
    if (!now || *now == *first) {
      candidate.reset();
    } else if (candidate && *now == *candidate) {
      co_return;
    } else {
      candidate = now;
    }
  }
}

rt::Task<bool> hold_bad_config(std::filesystem::path config_path, std::optional<Stamp> read, std::string reason,
                               std::filesystem::path status_path, Stop& stop, rt::Clock& clock,
                               rt::Duration interval) {
  const StatusFile before = read_status(status_path.parent_path()).value_or(StatusFile{});
  StatusFile s;
  s.device = "bad_config";
  s.error = std::move(reason);
  s.display_id = before.display_id;
  s.enrollment = before.enrollment;
  s.has_password = before.has_password;
  s.unattended = before.unattended;
  write_status(status_path, s);
  const auto first = read;
  // No control task runs meanwhile: a request (perhaps with a password) is
  // taken at once, wiped and answered as not carried out.
  auto refuse_requests = [&] {
    if (auto taken = take_request(status_path.parent_path())) {
      s.request_id = taken->request.id;
      s.request_error = "internal";
      write_status(status_path, s);
    }
  };
  refuse_requests();
  for (;;) {
    using namespace asio::experimental::awaitable_operators;
    auto woke = co_await (stop.wait() || clock.sleep_for(interval));
    if (woke.index() == 0) co_return false;
    if (stamp(config_path) != first) co_return true;
    refuse_requests();
  }
}

Result<void, std::string> prepare_data_folder(const std::filesystem::path& data) {
  std::error_code ec;
  if (!std::filesystem::is_directory(data, ec)) {
    // Every folder made here is private, the missing parents too.
    std::filesystem::path built;
    for (const auto& part : data) {
      built /= part;
      if (std::filesystem::is_directory(built, ec)) continue;
      if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return err(shown(data) + ": " + errno_text(errno));
    }
  }
  if (::chmod(data.c_str(), 0700) != 0) return err(shown(data) + ": " + errno_text(errno));
  return {};
}

Result<int, std::string> lock_data_folder(const std::filesystem::path& data) {
  const int fd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(shown(data) + ": " + errno_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return err(shown(data) + ": otro agente de varko ya usa esta carpeta de datos");
    return err(shown(data) + ": " + errno_text(e));
  }
  return fd;
}

void rotate_log(const std::filesystem::path& data) {
  const auto log = data / "varkod.log";
  auto s = stamp(log);
  if (s && s->size > kLogLimit) {
    std::error_code ec;
    std::filesystem::rename(log, data / "varkod.log.1", ec);
  }
}

Result<void, std::string> agent_role(const Args& args, TestHooks hooks) {
  // 1: the data folder, private, one agent at a time.
  VARKO_TRY(auto data, data_of(args));
  VARKO_TRY_VOID(prepare_data_folder(data));
  VARKO_TRY(int lock, lock_data_folder(data));
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  // 2-3: the log.
  rotate_log(data);
  std::shared_ptr<spdlog::sinks::sink> sink;
  try {
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((data / "varkod.log").string(), false);
  } catch (const spdlog::spdlog_ex& e) {
    return err(std::string("varkod.log: ") + e.what());
  }
  install_logger(sink);
  // 4: the helper's lines become the agent's records.
  link::LogFn log = std::make_shared<const std::function<void(const std::string&)>>(
      [](const std::string& line) { spdlog::info("{}", line); });
  // 5-7.
  VARKO_TRY(auto exe, own_executable());
  VARKO_TRY(auto process, process_hooks(hooks));
  VARKO_TRY(auto runtime, make_runtime());
  Stop stop;
  rt::TaskGroup watchers(runtime->executor());
  watchers.spawn(on_signals(stop, {SIGTERM, SIGINT}));
  // The executable as it is now is the one every later check compares with.
  watchers.spawn([](Stop& s, std::filesystem::path e, std::optional<Stamp> first, rt::ClockHandle c) -> rt::Task<void> {
    co_await replaced(std::move(e), first, *c, kExeCheck);
    spdlog::info("el ejecutable cambió: el agente se relanza con el nuevo");
    s.request();
  }(stop, exe, stamp(exe), process.clock));

  // 8: a usable configuration, waiting for one as long as it takes.
  const auto config_path = data / "config.json";
  const auto status_path = data / "status.json";
  std::optional<Settings> settings;
  while (!settings) {
    std::string reason;
    // The stamp of the file as read: a change made while it is checked, or
    // just after, is a change the hold sees.
    const auto read = stamp(config_path);
    auto bytes = fs::read_file(config_path, 1 << 20);
    if (!bytes) {
      reason = fmt::format("{}: {} (¿falta instalar?)", shown(config_path), fs::text(bytes.error()));
    } else if (auto decoded = decode_config(as_text(*bytes)); !decoded) {
      reason = "config.json: " + decoded.error();
    } else {
      decoded->data = data;
      if (auto checked = config(*decoded, process); !checked) {
        reason = checked.error();
      } else {
        settings = std::move(*decoded);
        break;
      }
    }
    spdlog::error("la configuración guardada no sirve: el agente espera a que la reparen error={}", reason);
    // On a strand: the hold waits for the first of two branches.
    const bool changed = runtime->block_on(rt::run_on(
        rt::make_strand_of(runtime->executor()),
        hold_bad_config(config_path, read, reason, status_path, stop, *process.clock, kConfigCheck)));
    if (!changed) return {};
    spdlog::info("la configuración cambió: se vuelve a leer");
  }

  // 9: the helper.
  auto hub = link::Hub::create(log);
  std::vector<std::string> helper_args;
  if (args.on("--synthetic")) helper_args.emplace_back("--synthetic");
  auto supervisor = link::Supervisor::start(hub, std::make_unique<link::ChildLauncher>(exe.string(), helper_args), log);
  spdlog::info("agente en marcha version={}", kVersion);
  // 11: keep the computer awake.
  auto held = awake::hold();
  if (!held) {
    if (held.error().err.empty()) {
      spdlog::warn("no se pudo impedir el reposo del equipo code={}", held.error().code);
    } else {
      spdlog::warn("no se pudo impedir el reposo del equipo code={} err={}", held.error().code, held.error().err);
    }
  }
  // 12-16.
  auto result = runtime->block_on(run_host(HostLoop{*settings, Secrets{}, status_path, std::nullopt, hub, log, stop,
                                                    process, runtime->blocking_executor()}));
  supervisor.shutdown();
  if (!result) spdlog::error("el agente no pudo seguir error={}", result.error());
  if (held) awake::release(*held);
  watchers.cancel();
  return result;
}

Result<void, std::string> run_role(const Args& args, Secrets secrets, TestHooks hooks) {
  install_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  VARKO_TRY(auto data_text, args.get("--data"));
  const std::filesystem::path data(data_text);
  VARKO_TRY(auto settings, Settings::of_args(args, data));
  // The helper's lines, as they come, on standard output.
  link::LogFn log = std::make_shared<const std::function<void(const std::string&)>>([](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  VARKO_TRY(auto exe, own_executable());
  VARKO_TRY(auto process, process_hooks(hooks));
  // One agent per data folder, also when one of them runs by hand.
  VARKO_TRY_VOID(prepare_data_folder(data));
  VARKO_TRY(int lock, lock_data_folder(data));
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  auto hub = link::Hub::create(log);
  std::vector<std::string> helper_args;
  if (args.on("--synthetic")) helper_args.emplace_back("--synthetic");
  auto supervisor = link::Supervisor::start(hub, std::make_unique<link::ChildLauncher>(exe.string(), helper_args), log);
  auto runtime = make_runtime();
  if (!runtime) {
    supervisor.shutdown();
    return err(std::move(runtime).error());
  }
  Stop stop;
  std::optional<std::filesystem::path> public_path;
  if (auto p = args.get("--public")) public_path = std::filesystem::path(*p);
  Result<void, std::string> result;
  {
    rt::TaskGroup watchers((*runtime)->executor());
    watchers.spawn(on_signals(stop, {SIGINT}));
    result = (*runtime)->block_on(run_host(HostLoop{settings, std::move(secrets), data / "status.json", public_path,
                                                    hub, log, stop, process, (*runtime)->blocking_executor()}));
    watchers.cancel();
  }
  supervisor.shutdown();
  runtime->reset();
  return result;
}

}  // namespace varko::agent
