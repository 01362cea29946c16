#include "varko/base/places.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace varko::base::places {
namespace {

namespace fsys = std::filesystem;
using Path = std::optional<fsys::path>;
using Var = std::optional<std::string>;

Env env_of(Var home, Var data = {}, Var config = {}, Var vk_data = {}) {
  Env env;
  env.home = std::move(home);
  env.xdg_data_home = std::move(data);
  env.xdg_config_home = std::move(config);
  env.vk_data_dir = std::move(vk_data);
  return env;
}

// Every folder of one environment, over HOME, XDG_DATA_HOME, XDG_CONFIG_HOME
// and VK_DATA_DIR set, unset and relative. No user-dirs.dirs exists under
// these homes, so the download folder is the plain one.
TEST(Places, FoldersFollowTheEnvironment) {
  struct Row {
    const char* what;
    Env env;
    Path agent, app, unit, autostart, download;
  };
  const std::string none = "/nonexistent-varko-home";
  const auto under = [&](const char* rest) { return fsys::path(none + rest); };
  const std::vector<Row> rows{
      {"HOME only", env_of(none), under("/.local/share/varko"), under("/.local/share/varko/visor"),
       under("/.config/systemd/user/varko-agent.service"), under("/.config/autostart/varko-agent.desktop"),
       under("/Downloads/varko")},
      {"HOME unset", env_of({}), {}, {}, {}, {}, {}},
      {"HOME empty", env_of(""), {}, {}, {}, {}, {}},
      {"HOME relative", env_of("casa/ana"), {}, {}, {}, {}, {}},
      {"XDG folders absolute",
       env_of(none, "/datos", "/conf"),
       "/datos/varko",
       "/datos/varko/visor",
       "/conf/systemd/user/varko-agent.service",
       "/conf/autostart/varko-agent.desktop",
       under("/Downloads/varko")},
      {"XDG folders relative count as unset",
       env_of(none, "datos", "conf"),
       under("/.local/share/varko"),
       under("/.local/share/varko/visor"),
       under("/.config/systemd/user/varko-agent.service"),
       under("/.config/autostart/varko-agent.desktop"),
       under("/Downloads/varko")},
      {"XDG folders empty count as unset",
       env_of(none, "", ""),
       under("/.local/share/varko"),
       under("/.local/share/varko/visor"),
       under("/.config/systemd/user/varko-agent.service"),
       under("/.config/autostart/varko-agent.desktop"),
       under("/Downloads/varko")},
      {"XDG folders without HOME", env_of({}, "/datos", "/conf"), "/datos/varko", "/datos/varko/visor",
       "/conf/systemd/user/varko-agent.service", "/conf/autostart/varko-agent.desktop", {}},
      {"VK_DATA_DIR set", env_of(none, {}, {}, "/prueba/visor"), under("/.local/share/varko"),
       "/prueba/visor", under("/.config/systemd/user/varko-agent.service"),
       under("/.config/autostart/varko-agent.desktop"), under("/Downloads/varko")},
      {"VK_DATA_DIR relative is taken as given", env_of({}, {}, {}, "rel/visor"), {}, "rel/visor", {}, {}, {}},
      {"VK_DATA_DIR empty counts as unset", env_of(none, {}, {}, ""), under("/.local/share/varko"),
       under("/.local/share/varko/visor"), under("/.config/systemd/user/varko-agent.service"),
       under("/.config/autostart/varko-agent.desktop"), under("/Downloads/varko")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(agent_data_dir(r.env), r.agent);
    EXPECT_EQ(app_data_dir(r.env), r.app);
    EXPECT_EQ(unit_path(r.env), r.unit);
    EXPECT_EQ(autostart_path(r.env), r.autostart);
    EXPECT_EQ(download_dir(r.env), r.download);
  }
}

TEST(Places, SocketsUnderTheRuntimeFolder) {
  struct Row {
    const char* what;
    std::optional<std::string> runtime, tmpdir;
    const char* base;
  };
  const Row rows[] = {
      {"runtime folder", "/run/user/1000", "/var/tmp", "/run/user/1000"},
      {"TMPDIR without a runtime folder", {}, "/var/tmp", "/var/tmp"},
      {"relative runtime folder", "run", "/var/tmp", "/var/tmp"},
      {"both relative", "run", "tmp", "/tmp"},
      {"neither", {}, {}, "/tmp"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Env env;
    env.xdg_runtime_dir = r.runtime;
    env.tmpdir = r.tmpdir;
    EXPECT_EQ(socket_base(env), fsys::path(r.base));
    EXPECT_EQ(single_instance_socket(env, "/home/ana/.local/share/varko/visor").parent_path(), fsys::path(r.base));
  }
  Env env;
  env.xdg_runtime_dir = "/run/user/1000";
  // printf %s /home/ana/.local/share/varko/visor | sha256sum
  EXPECT_EQ(single_instance_socket(env, "/home/ana/.local/share/varko/visor"),
            fsys::path("/run/user/1000/varko-11a3c0e3c9d9c34a.sock"));
  EXPECT_NE(single_instance_socket(env, "/home/ana/.local/share/varko/visor"),
            single_instance_socket(env, "/home/ana/.local/share/varko/visor/"));
}

class DownloadFolder : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fsys::path(testing::TempDir()) / "varko-places-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fsys::remove_all(root_); }

  static void write(const fsys::path& file, const std::string& text) {
    fsys::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  fsys::path root_;
};

// XDG_DOWNLOAD_DIR of user-dirs.dirs, when it gives an absolute folder.
TEST_F(DownloadFolder, FromTheUserFoldersFile) {
  struct Row {
    const char* what;
    std::optional<std::string> file;  // none: no file
    std::string want;                 // under the home folder unless absolute
  };
  const Row rows[] = {
      {"no file", {}, "Downloads/varko"},
      {"Spanish desktop", "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\nXDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n",
       "Descargas/varko"},
      {"absolute folder", "XDG_DOWNLOAD_DIR=\"/srv/bajadas\"\n", "/srv/bajadas/varko"},
      {"relative folder does not count", "XDG_DOWNLOAD_DIR=\"Descargas\"\n", "Downloads/varko"},
      {"extra blanks", "  \tXDG_DOWNLOAD_DIR =  \"$HOME/Mis descargas\"  \n", "Mis descargas/varko"},
      {"comments and other folders", "# XDG_DOWNLOAD_DIR=\"$HOME/no\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n",
       "Downloads/varko"},
      {"braces, escapes, no final newline", "XDG_DOWNLOAD_DIR=\"${HOME}/a\\\"b\"", "a\"b/varko"},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/Bajadas\n", "Bajadas/varko"},
      {"the last line that counts wins",
       "XDG_DOWNLOAD_DIR=\"$HOME/uno\"\nXDG_DOWNLOAD_DIR=\"$HOME/dos\"\nXDG_DOWNLOAD_DIR=\"tres\"\n", "dos/varko"},
      {"a longer name is another variable", "XDG_DOWNLOAD_DIR=\"$HOMEDIR/x\"\n", "Downloads/varko"},
      {"unclosed quote", "XDG_DOWNLOAD_DIR=\"$HOME/abierto\n", "Downloads/varko"},
      {"CRLF line ends", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\r\n", "Descargas/varko"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const fsys::path home = root_ / ("casa" + std::to_string(++n));
    fsys::create_directories(home);
    if (r.file) write(home / ".config" / "user-dirs.dirs", *r.file);
    const fsys::path want = r.want.front() == '/' ? fsys::path(r.want) : home / r.want;
    EXPECT_EQ(download_dir(env_of(home.string())), want);
  }
}

// The file is looked for in XDG_CONFIG_HOME when that is absolute, and
// through a link; a named pipe in its place does not hang the reader.
TEST_F(DownloadFolder, WhereTheFileIsLookedFor) {
  const fsys::path home = root_ / "casa";
  const fsys::path conf = root_ / "conf";
  write(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/de-home\"\n");
  write(conf / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/de-xdg\"\n");
  EXPECT_EQ(download_dir(env_of(home.string(), {}, conf.string())), home / "de-xdg/varko");
  EXPECT_EQ(download_dir(env_of(home.string(), {}, "conf")), home / "de-home/varko");

  fsys::remove(home / ".config" / "user-dirs.dirs");
  fsys::create_symlink(conf / "user-dirs.dirs", home / ".config" / "user-dirs.dirs");
  EXPECT_EQ(download_dir(env_of(home.string())), home / "de-xdg/varko");

  fsys::remove(home / ".config" / "user-dirs.dirs");
  ASSERT_EQ(::mkfifo((home / ".config" / "user-dirs.dirs").c_str(), 0600), 0);
  EXPECT_EQ(download_dir(env_of(home.string())), home / "Downloads/varko");
}

}  // namespace
}  // namespace varko::base::places
