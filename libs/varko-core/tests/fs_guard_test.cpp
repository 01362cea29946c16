#include "varko/core/fs_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace varko::core {
namespace {

namespace fsys = std::filesystem;

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fsys::temp_directory_path() /
            ("varko-guard-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(root_);
    fsys::create_directories(root_);
  }
  void TearDown() override { fsys::remove_all(root_); }

  static unsigned mode(const fsys::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  fsys::path root_;
};

// Makes `path` as the user `uid`, the way a second account on the machine
// would; the tests run as root, which may become that user in a child.
bool mkdir_as(const fsys::path& path, uid_t uid, mode_t m) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::umask(0);
    ::_exit(::mkdir(path.c_str(), m) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Folder, CheckPrivateDirCases) {
  using DK = DirError::Kind;
  struct Row {
    const char* name;
    std::optional<DK> want;
  };
  const fsys::path good = root_ / "good";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  auto dir_with = [&](const char* name, mode_t m) {
    const auto p = root_ / name;
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(p.c_str(), m), 0);
  };
  dir_with("m755", 0755);
  dir_with("m775", 0775);
  dir_with("m757", 0757);
  dir_with("m700", 0700);
  ASSERT_EQ(::symlink(good.c_str(), (root_ / "link").c_str()), 0);
  { FILE* f = std::fopen((root_ / "file").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);  // so that the other account may create in it
  ASSERT_TRUE(mkdir_as(root_ / "other", 65534, 0700));
  ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);

  const std::array rows{
      Row{"m755", std::nullopt},         Row{"m700", std::nullopt},
      Row{"m775", DK::WritableByOthers},  Row{"m757", DK::WritableByOthers},
      Row{"link", DK::Symlink},           Row{"missing", DK::Inspect},
      Row{"file", DK::NotDir},            Row{"other", DK::OtherOwner},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = check_private_dir(root_ / row.name);
    if (!row.want) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, *row.want);
    }
  }
  EXPECT_EQ(text(check_private_dir(root_ / "other").error()), "la carpeta de destino pertenece a otro usuario");
  EXPECT_EQ(check_private_dir(root_ / "missing").error(),
            (DirError{DirError::Kind::Inspect, std::make_error_code(std::errc::no_such_file_or_directory)}));
}

TEST_F(Folder, CreatePrivateDirMakesNewFoldersPrivateAndLeavesExistingOnes) {
  const auto existing = root_ / "shared";
  ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  const auto deep = existing / "a" / "b";
  ASSERT_TRUE(create_private_dir(deep).ok());
  EXPECT_EQ(mode(existing), 0755u);
  EXPECT_EQ(mode(existing / "a"), 0700u);
  EXPECT_EQ(mode(deep), 0700u);
  EXPECT_TRUE(create_private_dir(deep).ok());  // again: nothing to do

  // The umask takes no bit the owner needs, and adds none for others.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    const auto made = root_ / ("umask" + std::to_string(mask)) / "inner";
    const mode_t before = ::umask(mask);
    const bool ok = create_private_dir(made).ok();
    ::umask(before);
    ASSERT_TRUE(ok);
    EXPECT_EQ(mode(made.parent_path()), 0700u);
    EXPECT_EQ(mode(made), 0700u);
    EXPECT_TRUE(check_private_dir(made).ok());
  }

  { FILE* f = std::fopen((root_ / "plain").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  EXPECT_FALSE(create_private_dir(root_ / "plain").ok());
  EXPECT_FALSE(create_private_dir(root_ / "plain" / "under").ok());
}

TEST_F(Folder, PathsWithANulByteAreRefusedWithTheirOwnText) {
  const fsys::path bad(std::string("a\0b", 3));
  EXPECT_EQ(free_space(bad).error().message(), "ruta con un byte nulo");
  EXPECT_EQ(check_private_dir(bad).error().kind, DirError::Kind::Inspect);
}

TEST_F(Folder, FreeSpaceOfAnExistingVolume) {
  auto r = free_space(root_);
  ASSERT_TRUE(r.ok());
  EXPECT_GT(*r, 0u);
  EXPECT_FALSE(free_space(root_ / "missing").ok());
}

}  // namespace
}  // namespace varko::core
