// systemd itself reads the units written with unit_quote as meant: each
// program path found and executable, no escape it does not know.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "unit_rows.hpp"

namespace varko::base {
namespace {

namespace fsys = std::filesystem;

TEST(UnitTextSystemd, VerifyAcceptsEveryUnit) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
  std::string tmpl = (fsys::path(::testing::TempDir()) / "varko-unit-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fsys::path root = tmpl;
  // verify needs a runtime folder of its own, private to the user.
  const fsys::path runtime = root / "run";
  fsys::create_directory(runtime);
  fsys::permissions(runtime, fsys::perms::owner_all);
  std::string units;
  int n = 0;
  for (const auto& r : testing::kUnitRows) {
    const fsys::path exe = root.string() + r.exe;
    fsys::create_directories(exe.parent_path());
    fsys::copy_file("/bin/true", exe);
    fsys::permissions(exe, fsys::perms::owner_all);
    const std::string name = "u/varko-agent-" + std::to_string(++n) + ".service";
    fsys::create_directories(root / "u");
    std::ofstream(root / name) << testing::agent_unit(exe.string(), root.string() + r.data);
    units += " " + name;
  }
  const std::string cmd = "cd '" + root.string() + "' && XDG_RUNTIME_DIR='" + runtime.string() +
                          "' systemd-analyze --user verify" + units + " >out 2>err";
  const int status = std::system(cmd.c_str());
  std::ostringstream err;
  err << std::ifstream(root / "err").rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err.str();
  EXPECT_EQ(err.str(), "");
  fsys::remove_all(root);
}

}  // namespace
}  // namespace varko::base
