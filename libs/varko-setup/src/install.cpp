#include "varko/setup/install.hpp"

#include <sys/stat.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <system_error>

#include "varko/base/files.hpp"
#include "varko/base/unit_text.hpp"

namespace varko::setup {
namespace fsys = std::filesystem;

namespace {

// Resolved of "." and ".." (not of links), without a trailing "/".
fsys::path norm(const fsys::path& p) {
  fsys::path n = p.lexically_normal();
  if (!n.has_filename() && n != n.root_path() && n.has_parent_path()) n = n.parent_path();
  return n;
}

// The unit and the agent are small; the agent binary is read in pieces.
constexpr std::uint64_t kMaxUnit = 64 * 1024;
constexpr std::uint64_t kMaxConfig = 1024 * 1024;

std::string described(const fsys::path& path, const std::error_code& ec) {
  return path.string() + ": " + ec.message();
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// A file put back as it was: its bytes and mode, or its absence. A file that
// could not be read is left as it is found.
struct Saved {
  fsys::path path;
  enum class Was { Absent, Read, Unknown } was = Was::Unknown;
  Bytes bytes;
  mode_t mode = 0600;

  static Saved of(const fsys::path& path, std::uint64_t limit) {
    Saved s{path, Was::Unknown, {}, 0600};
    fs::FileInfo info;
    auto b = fs::read_file(path, limit, &info);
    if (b) {
      s.was = Was::Read;
      s.bytes = std::move(*b);
      s.mode = info.mode & 07777;
    } else if (b.error().not_found()) {
      s.was = Was::Absent;
    }
    return s;
  }

  std::optional<std::string> restore() const {
    if (was == Was::Read) {
      if (auto r = fs::replace_file(path, bytes, mode); !r) return path.string() + ": " + fs::text(r.error());
    } else if (was == Was::Absent) {
      std::error_code ec;
      fsys::remove(path, ec);
      if (ec) return described(path, ec);
    }
    return std::nullopt;
  }
};

// A prefix that holds an agent and its resources.
bool whole(const fsys::path& prefix) {
  std::error_code ec;
  return fsys::is_regular_file(fsys::symlink_status(prefix / "bin/varkod", ec)) &&
         fsys::is_directory(fsys::symlink_status(prefix / "share/varko", ec));
}

bool present(const fsys::path& p) {
  std::error_code ec;
  return fsys::symlink_status(p, ec).type() != fsys::file_type::not_found && !ec;
}

std::optional<std::string> remove_tree(const fsys::path& p) {
  std::error_code ec;
  fsys::remove_all(p, ec);
  if (ec) return described(p, ec);
  return std::nullopt;
}

std::optional<std::string> rename_path(const fsys::path& from, const fsys::path& to) {
  std::error_code ec;
  fsys::rename(from, to, ec);
  if (ec) return from.string() + " -> " + to.string() + ": " + ec.message();
  return std::nullopt;
}

class Task {
 public:
  explicit Task(const InstallJob& job) : job_(job) {}

  std::optional<std::string> fault(InstallStep step, const fsys::path& what = {}) const {
    if (!job_.fault) return std::nullopt;
    return job_.fault(step, what);
  }

  // The programs beside the installer and the prefix's share/varko, into
  // `stage`; links stay links, modes are kept.
  std::optional<std::string> copy_into(const fsys::path& stage) const {
    std::error_code ec;
    fsys::create_directories(stage / "bin", ec);
    if (ec) return described(stage / "bin", ec);
    for (const char* name : kPrograms) {
      const fsys::path from = job_.exeDir / name;
      if (!fsys::is_regular_file(from, ec)) continue;
      if (auto f = fault(InstallStep::Copy, from)) return f;
      fsys::copy_file(from, stage / "bin" / name, ec);
      if (ec) return described(from, ec);
    }
    const fsys::path share = job_.source / "share/varko";
    if (!fsys::is_directory(share, ec)) return std::nullopt;
    fsys::create_directories(stage / "share/varko", ec);
    if (ec) return described(stage / "share/varko", ec);
    for (fsys::recursive_directory_iterator it(share, ec), end; !ec && it != end; it.increment(ec)) {
      const fsys::path to = stage / "share/varko" / it->path().lexically_relative(share);
      auto type = it->symlink_status(ec).type();
      if (ec) break;
      if (type == fsys::file_type::symlink) {
        if (auto f = fault(InstallStep::Copy, it->path())) return f;
        fsys::copy_symlink(it->path(), to, ec);
      } else if (type == fsys::file_type::directory) {
        fsys::create_directory(to, ec);
      } else if (type == fsys::file_type::regular) {
        if (auto f = fault(InstallStep::Copy, it->path())) return f;
        fsys::copy_file(it->path(), to, ec);
      }
      if (ec) return described(it->path(), ec);
    }
    if (ec) return described(share, ec);
    return std::nullopt;
  }

  // varkod agent-install; none when it ended with 0.
  std::optional<std::string> run_agent() const {
    if (auto f = fault(InstallStep::Launch, job_.dest / "bin/varkod")) return f;
    QProcess p;
    p.setProgram(QString::fromStdString((job_.dest / "bin/varkod").string()));
    QStringList args;
    for (const auto& a : agentArguments(job_.config)) args << q(a);
    p.setArguments(args);
    p.setProcessEnvironment(environment());
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start();
    if (!p.waitForStarted(-1)) return "varkod: " + p.errorString().toStdString();
    p.waitForFinished(-1);
    QString err = QString::fromUtf8(p.readAllStandardError()).trimmed();
    if (p.exitStatus() == QProcess::CrashExit) return "agent-install: " + p.errorString().toStdString();
    if (p.exitCode() != 0) {
      return "agent-install " + std::to_string(p.exitCode()) + ": " + err.toStdString();
    }
    return std::nullopt;
  }

  // systemctl --user <args>, waited for; none when it ended with 0.
  std::optional<std::string> systemctl(const QStringList& args) const {
    QProcess p;
    p.setProgram(q(job_.systemctl));
    p.setArguments(QStringList{QStringLiteral("--user")} + args);
    p.setProcessEnvironment(environment());
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start();
    if (!p.waitForStarted(-1)) return "systemctl: " + p.errorString().toStdString();
    if (!p.waitForFinished(30'000)) {
      p.kill();
      p.waitForFinished(-1);
      return "systemctl " + args.value(0).toStdString() + ": sin respuesta";
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
      return "systemctl " + args.value(0).toStdString() + ": " +
             QString::fromUtf8(p.readAllStandardError()).trimmed().toStdString();
    }
    return std::nullopt;
  }

  // The agent's environment: this process's, with the folders the installer
  // works with, so that both agree on the data folder and the unit.
  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    auto put = [&](const char* name, const std::optional<std::string>& value) {
      if (value) {
        env.insert(QLatin1String(name), q(*value));
      } else {
        env.remove(QLatin1String(name));
      }
    };
    put("HOME", job_.env.home);
    put("XDG_DATA_HOME", job_.env.xdg_data_home);
    put("XDG_CONFIG_HOME", job_.env.xdg_config_home);
    // Only test builds run another systemctl; the agent is told the same one.
    if (job_.systemctl != kSystemctl) env.insert(QStringLiteral("VK_SYSTEMCTL"), q(job_.systemctl));
    return env;
  }

  std::optional<std::string> run() {
    const fsys::path dest = norm(job_.dest);
    const bool same = norm(job_.source) == dest;
    const fsys::path name = dest.filename();
    const fsys::path previous = dest.parent_path() / (name.string() + ".anterior");
    const fsys::path stage = dest.parent_path() / (name.string() + ".nuevo");
    bool moved = false;
    if (!same) {
      std::error_code ec;
      if (auto f = fault(InstallStep::Mkdir, dest.parent_path())) return fail(*f, {});
      fsys::create_directories(dest.parent_path(), ec);
      if (ec) return fail(described(dest.parent_path(), ec), {});
      if (auto f = recover(dest, previous)) return fail(*f, {});
      if (present(stage)) {
        if (auto f = remove_tree(stage)) return fail(*f, {});
      }
      if (auto f = copy_into(stage)) {
        remove_tree(stage);
        return fail(*f, {});
      }
      if (present(dest)) {
        std::optional<std::string> f = fault(InstallStep::MoveAside, dest);
        if (!f) f = rename_path(dest, previous);
        if (f) {
          remove_tree(stage);
          return fail(*f, {});
        }
        moved = true;
      }
      std::optional<std::string> f = fault(InstallStep::MoveIn, stage);
      if (!f) f = rename_path(stage, dest);
      if (f) {
        std::vector<std::string> undo;
        if (auto g = remove_tree(stage)) undo.push_back(*g);
        if (moved) {
          if (auto g = move_back(dest, previous)) undo.push_back(*g);
        }
        return fail(*f, undo);
      }
    }
    const Saved config = Saved::of(job_.dataDir / "config.json", kMaxConfig);
    const Saved unit = Saved::of(job_.unit, kMaxUnit);
    if (auto f = run_agent()) {
      std::vector<std::string> undo;
      if (moved) {
        if (auto g = remove_tree(dest)) undo.push_back(*g);
        if (auto g = move_back(dest, previous)) undo.push_back(*g);
        if (auto g = config.restore()) undo.push_back(*g);
        if (auto g = unit.restore()) undo.push_back(*g);
        if (unit.was == Saved::Was::Read) {
          // agent-install may have stopped and disabled the old agent, and
          // the old agent may have restarted into the new prefix.
          for (const QStringList& args : {QStringList{"daemon-reload"}, QStringList{"enable", kUnitName},
                                          QStringList{"restart", kUnitName}}) {
            if (auto g = systemctl(args)) undo.push_back(*g);
          }
        }
      }
      return fail(*f, undo);
    }
    if (!same) {
      remove_tree(previous);
    } else if (dest == norm(job_.shared / "varko")) {
      // Installed for everyone now: a per-user copy left from before goes.
      const fsys::path user_copy = job_.userOpt / "varko";
      if (whole(user_copy)) remove_tree(user_copy);
    }
    return std::nullopt;
  }

 private:
  // A previous run that died between its two renames left the only good
  // prefix in <name>.anterior: it goes back unless the destination is whole.
  std::optional<std::string> recover(const fsys::path& dest, const fsys::path& previous) const {
    if (!present(previous)) return std::nullopt;
    if (whole(dest)) return remove_tree(previous);
    if (present(dest)) {
      if (auto f = remove_tree(dest)) return f;
    }
    return move_back(dest, previous);
  }

  std::optional<std::string> move_back(const fsys::path& dest, const fsys::path& previous) const {
    if (auto f = fault(InstallStep::MoveBack, previous)) return f;
    return rename_path(previous, dest);
  }

  std::optional<std::string> fail(const std::string& text, const std::vector<std::string>& undo) const {
    std::string line = text;
    for (const auto& u : undo) line += "; al deshacer: " + u;
    record(line, job_.dataDir, job_.wall ? job_.wall() : std::chrono::system_clock::now());
    return line;
  }

  const InstallJob& job_;
};

}  // namespace

fsys::path installHome(const fsys::path& e, const fsys::path& u, const fsys::path& shared) {
  const fsys::path bin = norm(e);
  const fsys::path fallback = u / "varko";
  if (bin.filename() != "bin") return fallback;
  const fsys::path s = bin.parent_path();
  if (s == s.root_path() || s.empty()) return fallback;
  const fsys::path p = norm(s.parent_path());
  if (p == norm(shared) || p == norm(u)) return s;
  return fallback;
}

fsys::path runningPrefix(const fsys::path& e) {
  const fsys::path cleaned = norm(e);
  if (cleaned.filename() == "bin") return cleaned.parent_path();
  return cleaned;
}

Places placesOf(const base::places::Env& env, const fsys::path& exeDir, const fsys::path& shared) {
  Places p;
  p.home = base::places::home(env).value_or(fsys::path("."));
  // Without an absolute HOME the installer works below ".", as the agent
  // would be told to.
  base::places::Env dotted = env;
  if (!base::places::home(env)) dotted.home = std::string(".");
  auto absolute_or = [&](std::optional<fsys::path> v, const fsys::path& below_home) {
    return v ? *v : p.home / below_home;
  };
  p.dataDir = absolute_or(base::places::agent_data_dir(env), ".local/share/varko");
  p.unit = absolute_or(base::places::unit_path(env), fsys::path(".config/systemd/user") / kUnitName);
  p.exeDir = exeDir;
  p.prefix = runningPrefix(exeDir);
  p.userOpt = p.home / ".local/opt";
  p.shared = shared;
  return p;
}

std::optional<fsys::path> launchedAgent(const fsys::path& unit) {
  auto bytes = fs::read_file(unit, kMaxUnit);
  if (!bytes) return std::nullopt;
  auto program = base::exec_start_program(as_text(*bytes));
  if (!program) return std::nullopt;
  return fsys::path(*program);
}

bool sameAgent(const fsys::path& ownAgent, const fsys::path& unit) {
  std::error_code ec;
  if (!fsys::is_regular_file(ownAgent, ec)) return false;
  auto launched = launchedAgent(unit);
  if (!launched) return false;
  std::ifstream a(ownAgent, std::ios::binary);
  std::ifstream b(*launched, std::ios::binary);
  if (!a || !b) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (true) {
    a.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    b.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (a.bad() || b.bad()) return false;
    if (a.gcount() != b.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + a.gcount(), bb.begin())) return false;
    if (a.gcount() == 0 || a.eof() || b.eof()) return a.eof() == b.eof();
  }
}

std::vector<std::string> agentArguments(const Config& config) {
  std::vector<std::string> args{"agent-install", "--api", config.api, "--signal", config.signal, "--root", config.root};
  if (config.sig && !config.sig->empty()) {
    args.emplace_back("--sig");
    args.push_back(*config.sig);
  }
  if (config.tls_pins && !config.tls_pins->empty()) {
    args.emplace_back("--tls-pins");
    args.push_back(*config.tls_pins);
  }
  return args;
}

void record(const std::string& text, const fsys::path& folder, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = std::string(stamp) + " " + text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';  // one line, whatever the agent wrote
  }
  line += '\n';
  makePrivateFolders(folder);
  (void)fs::replace_file(folder / "setup.log", as_bytes(line), 0600);
}

void makePrivateFolders(const fsys::path& folder) {
  fsys::path built;
  for (const auto& part : folder) {
    built /= part;
    if (built == built.root_path()) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

std::optional<std::string> runInstall(const InstallJob& job) { return Task(job).run(); }

void restartAgent(const std::string& systemctl) {
  QProcess::startDetached(q(systemctl), {QStringLiteral("--user"), QStringLiteral("restart"), QLatin1String(kUnitName)});
}

}  // namespace varko::setup
