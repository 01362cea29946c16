// What the installer's tests share: a temporary folder, a fake clock, file
// helpers, a listing of a folder tree with the hash of every file, and the
// stand-ins for varkod and systemctl written as small shell scripts.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varko/setup/clock.hpp"

namespace varko::setup::fixture {

namespace fsys = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fsys::temp_directory_path() / "varko-setup-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fsys::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fsys::path& path() const { return path_; }

 private:
  fsys::path path_;
};

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return mono_; }
  std::chrono::system_clock::time_point wall() const override { return wall_; }
  // Both clocks move on.
  void advance(std::chrono::milliseconds d) {
    mono_ += d;
    wall_ += d;
  }
  // Only the wall clock changes, as when someone sets the time.
  void stepWall(std::chrono::milliseconds d) { wall_ += d; }
  std::int64_t unixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(wall_.time_since_epoch()).count();
  }

 private:
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'797'292'741)};  // 2026-12-14T23:59:01Z
};

inline void writeText(const fsys::path& p, const std::string& text, fsys::perms mode = fsys::perms(0644)) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fsys::permissions(p, mode);
}

inline std::string readText(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool present(const fsys::path& p) {
  std::error_code ec;
  return fsys::symlink_status(p, ec).type() != fsys::file_type::not_found;
}

inline std::string sha256(const fsys::path& p) {
  QFile f(QString::fromStdString(p.string()));
  if (!f.open(QIODevice::ReadOnly)) return "?";
  return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex().left(16).toStdString();
}

// One line per entry below `root`, sorted: the relative path, the kind and
// mode, and a file's hash or a link's target.
inline std::vector<std::string> tree(const fsys::path& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  if (!fsys::exists(fsys::symlink_status(root, ec))) return {"(nada)"};
  for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it) {
    const fsys::path rel = it->path().lexically_relative(root);
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    std::string line = rel.string() + " ";
    if (it->is_symlink()) {
      line += "link -> " + fsys::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      line += std::string("dir ") + mode;
    } else {
      line += std::string("file ") + mode + " " + sha256(it->path());
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l + "\n";
  return out;
}

// A recording systemctl: each argument vector becomes a line of `log`; the
// exit status is 0.
inline void writeSystemctl(const fsys::path& program, const fsys::path& log) {
  writeText(program, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexit 0\n", fsys::perms(0755));
}

// A varkod whose agent-install does what the agent does to the files: it
// writes config.json with the options it was given and the unit naming
// itself, goes through systemctl as the agent does, publishes a status, and
// ends with the status in $HOME/agent-exit (0 without it), writing
// $HOME/agent-stderr to its standard error. `build` tells builds apart.
inline std::string fakeVarkod(const std::string& build) {
  return "#!/bin/sh\n"
         "# varkod " + build + "\n"
         "data=\"${XDG_DATA_HOME:-$HOME/.local/share}/varko\"\n"
         "unit=\"${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/varko-agent.service\"\n"
         "[ \"$1\" = agent-install ] || exit 64\n"
         "echo \"$0 $*\" >> \"$HOME/agent-runs\"\n"
         "mkdir -p \"$data\" \"$(dirname \"$unit\")\"\n"
         "printf '{\"build\":\"%s\",\"args\":\"%s\"}\\n' '" + build + "' \"$*\" > \"$data/config.json\"\n"
         "chmod 600 \"$data/config.json\"\n"
         "printf '[Service]\\nExecStart=\"%s\" agent --data \"%s\"\\n' \"$0\" \"$data\" > \"$unit\"\n"
         "sys=\"${VK_SYSTEMCTL:-/bin/true}\"\n"
         "\"$sys\" --user disable --now varko-agent.service\n"
         "\"$sys\" --user daemon-reload\n"
         "\"$sys\" --user enable --now varko-agent.service\n"
         "code=0; [ -f \"$HOME/agent-exit\" ] && code=$(cat \"$HOME/agent-exit\")\n"
         "[ -f \"$HOME/agent-stderr\" ] && cat \"$HOME/agent-stderr\" >&2\n"
         "[ -f \"$HOME/agent-status\" ] && cp \"$HOME/agent-status\" \"$data/status.json\"\n"
         "exit $code\n";
}

// A prefix as the build makes it: the five programs in bin/ and the
// resources in share/varko/, a font link among them.
inline void makePrefix(const fsys::path& prefix, const std::string& build) {
  writeText(prefix / "bin/varkod", fakeVarkod(build), fsys::perms(0755));
  for (const char* name : {"varko", "varko-session", "varko-setup", "varko-captura-x11"}) {
    writeText(prefix / "bin" / name, std::string("#!/bin/sh\n# ") + name + " " + build + "\n", fsys::perms(0755));
  }
  writeText(prefix / "share/varko/setup.json",
            R"({"api":"https://api.example","signal":"wss://signal.example","root":"k1:AAAA","sig":"","console":"https://consola.example/"})");
  writeText(prefix / "share/varko/logo.png", "png " + build);
  writeText(prefix / "share/varko/fonts/Inter-Regular.otf", "font " + build);
  fsys::create_directories(prefix / "share/varko/fonts");
  std::error_code ec;
  fsys::remove(prefix / "share/varko/fonts/Inter.otf", ec);
  fsys::create_symlink("Inter-Regular.otf", prefix / "share/varko/fonts/Inter.otf");
}

}  // namespace varko::setup::fixture
