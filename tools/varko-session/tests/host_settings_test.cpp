#include "varko/sidecar/host_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace varko::sidecar {
namespace {

namespace fsys = std::filesystem;

TEST(HostSettings, TolerantReading) {
  const StoredHost defaults;
  const StoredHost denied{false, AccessMode::Control, false};
  const StoredHost all_set{false, AccessMode::View, true};
  const std::pair<const char*, StoredHost> rows[] = {
      {"", defaults},
      {"{}", defaults},
      {R"({"allow":false})", denied},
      {R"({"allow":false,"access_mode":"view","registered":true})", all_set},
      {R"({"registered":true,"access_mode":"view","allow":false,"other":[1,2]})", all_set},
      {R"( [false,"view",true] )", all_set},
      {R"([false,"view"])", defaults},
      {R"({"allow":false} // comment)", defaults},
      {R"({"allow":false}{"allow":false})", defaults},
      {R"({"allow":false,"allow":false})", defaults},
      {R"({"allow":0})", defaults},
      {R"({"allow":false,"access_mode":"View"})", defaults},
      {R"({"allow":false,"registered":null})", defaults},
      {"\"x\"", defaults},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(parse_stored(text), want) << text;
  EXPECT_EQ(encode_stored(defaults), R"({"allow":true,"access_mode":"control","registered":false})");
  EXPECT_EQ(parse_stored(encode_stored(all_set)), all_set);
}

TEST(HostSettings, PasswordFits) {
  EXPECT_FALSE(access_password_fits("1234567"));
  EXPECT_TRUE(access_password_fits("12345678"));
  EXPECT_FALSE(access_password_fits("\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1"));  // 7 chars
  EXPECT_TRUE(access_password_fits("\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1"));  // 8 chars, 16 bytes
  EXPECT_TRUE(access_password_fits(std::string(256, 'a')));
  EXPECT_FALSE(access_password_fits(std::string(257, 'a')));
}

class HostFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fsys::temp_directory_path() /
            ("varko-host-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(root_);
    fsys::create_directories(root_);
  }
  void TearDown() override {
    ::umask(022);
    fsys::remove_all(root_);
  }
  static unsigned mode(const fsys::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  static std::string fmt_mask(mode_t m) { return "mask" + std::to_string(m); }
  static std::string slurp(const fsys::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fsys::path root_;
};

TEST_F(HostFolder, FoldersArePrivateWhateverTheMask) {
  for (mode_t mask : {mode_t{0}, mode_t{0777}, mode_t{022}}) {
    const fsys::path data = root_ / fmt_mask(mask) / "a" / "data";
    ::umask(mask);
    ASSERT_TRUE(save_stored(data, StoredHost{false, AccessMode::View, true}).ok());
    ::umask(022);
    EXPECT_EQ(mode(data), 0700u) << mask;
    EXPECT_EQ(mode(data.parent_path()), 0700u) << mask;
    EXPECT_EQ(mode(data / kHostFile), 0600u) << mask;
    EXPECT_EQ(load_stored(data), (StoredHost{false, AccessMode::View, true}));
  }
  // An existing folder keeps its mode.
  fsys::create_directories(root_ / "open");
  ::chmod((root_ / "open").c_str(), 0755);
  ASSERT_TRUE(make_private_dirs(root_ / "open").ok());
  EXPECT_EQ(mode(root_ / "open"), 0755u);
}

TEST_F(HostFolder, StoreAndUpdate) {
  EXPECT_EQ(load_stored(root_), StoredHost{});
  EXPECT_TRUE(load_allow(root_));
  ASSERT_TRUE(save_stored(root_, StoredHost{false, AccessMode::Control, false}).ok());
  EXPECT_EQ(slurp(root_ / kHostFile), R"({"allow":false,"access_mode":"control","registered":false})");
  ASSERT_TRUE(update_stored(root_, true).ok());
  EXPECT_EQ(load_stored(root_), (StoredHost{false, AccessMode::Control, true}));
  EXPECT_FALSE(load_allow(root_));
  // Nothing but host.json is left in the folder.
  std::size_t files = 0;
  for (const auto& e : fsys::directory_iterator(root_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(HostFolder, FailedWriteKeepsTheOldFileAndSaysWhy) {
  // The data folder is a file: nothing can be stored.
  { std::ofstream(root_ / "file") << "x"; }
  auto bad = save_stored(root_ / "file", StoredHost{});
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());

  // host.json is in the way as a folder: the write fails and it stays.
  fsys::create_directories(root_ / "d" / kHostFile / "inner");
  auto blocked = save_stored(root_ / "d", StoredHost{false, AccessMode::View, false});
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(fsys::is_directory(root_ / "d" / kHostFile / "inner"));
  EXPECT_EQ(load_stored(root_ / "d"), StoredHost{});
}

}  // namespace
}  // namespace varko::sidecar
