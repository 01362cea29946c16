// The download store on real small volumes: a full tmpfs, one smaller than
// the offered file, a ramfs that takes no extended attributes, and a process
// that dies in the middle of a reception. The volumes are mounted in a mount
// namespace of this test process only, so nothing is left mounted when it
// ends, however it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "varko/base/files.hpp"
#include "varko/core/disk_store.hpp"

namespace varko::core {
namespace {

namespace fsys = std::filesystem;

peer::Sha256 sha_of(peer::ByteView data) {
  peer::Sha256 out{};
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

peer::Tid tid_of(std::uint8_t b) {
  peer::Tid t{};
  t.fill(b);
  return t;
}

class Volume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    private_mounts_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  void SetUp() override {
    if (!private_mounts_) GTEST_SKIP() << "no private mount namespace here";
    root_ = fsys::temp_directory_path() /
            ("varko-volume-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(root_);
    fsys::create_directories(root_);
  }
  void TearDown() override {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
    fsys::remove_all(root_);
  }
  void mount_fs(const char* type, const char* options) {
    ASSERT_EQ(::mount(type, root_.c_str(), type, 0, options), 0) << std::strerror(errno);
    mounted_ = true;
    ::chmod(root_.c_str(), 0700);
  }
  std::set<std::string> listing(const fsys::path& dir) const {
    std::set<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  static inline bool private_mounts_ = false;
  fsys::path root_;
  bool mounted_ = false;
};

TEST_F(Volume, AFullVolumeHasNoFreeSpaceAndRefusesEveryOffer) {
  mount_fs("tmpfs", "size=256k");
  {
    const int fd = ::open((root_ / "relleno").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  EXPECT_EQ(*free_space(root_), 0u);
  DiskFileStore s(DiskStoreConfig{root_ / "in", 1 << 20, 0});
  auto r = s.begin(peer::Offer{tid_of(1), "a", 1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DiskStoreError::Kind::NoSpace);
}

TEST_F(Volume, AFileLargerThanTheVolumeIsRefusedAndASmallerOneStored) {
  mount_fs("tmpfs", "size=1m");
  DiskStoreConfig config{root_ / "in", 64 << 20, 64 << 10};
  DiskFileStore s(config);
  EXPECT_EQ(s.begin(peer::Offer{tid_of(1), "grande.bin", 2 << 20}).error().kind, DiskStoreError::Kind::NoSpace);
  const peer::Bytes data(300 << 10, 0x5a);
  ASSERT_EQ(*s.begin(peer::Offer{tid_of(2), "pequeño.bin", data.size()}), peer::ReceiveStart::accept_from(0));
  // While it runs, its remaining bytes count against a second offer.
  EXPECT_EQ(s.begin(peer::Offer{tid_of(3), "otro.bin", 700 << 10}).error().kind, DiskStoreError::Kind::NoSpace);
  ASSERT_TRUE(s.write_chunk(tid_of(2), 0, data).ok());
  ASSERT_TRUE(*s.finish_file(tid_of(2), sha_of(data)));
  EXPECT_EQ(listing(config.dir), std::set<std::string>{"pequeño.bin"});
}

TEST_F(Volume, AVolumeWithoutUserAttributesStillGetsTheFile) {
  mount_fs("ramfs", "mode=0700");
  DiskFileStore s(DiskStoreConfig{root_ / "in", 1 << 20, 0});
  // ramfs has no size and reports no free blocks at all.
  s.with_free_space([](const fsys::path&) -> Result<std::uint64_t, std::error_code> { return 1 << 20; });
  const peer::Bytes data{1, 2, 3};
  ASSERT_TRUE(s.begin(peer::Offer{tid_of(1), "sin-marca.txt", data.size()}).ok());
  ASSERT_TRUE(s.write_chunk(tid_of(1), 0, data).ok());
  auto r = s.finish_file(tid_of(1), sha_of(data));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  const auto path = root_ / "in" / "sin-marca.txt";
  EXPECT_EQ(*fs::read_file(path, 10), data);
  char buf[64];
  EXPECT_LT(::getxattr(path.c_str(), "user.com.apple.quarantine", buf, sizeof(buf)), 0);
}

// A host process that dies in the middle of a reception leaves only its
// partial file, never a file under a final name; the next start removes it.
TEST_F(Volume, AProcessDyingMidReceptionLeavesNothingUnderAFinalName) {
  const auto dir = root_ / "in";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DiskFileStore s(DiskStoreConfig{dir, 1 << 20, 0});
    const peer::Bytes half(1000, 7);
    if (!s.begin(peer::Offer{tid_of(1), "informe.pdf", 2000}).ok()) ::_exit(2);
    if (!s.write_chunk(tid_of(1), 0, half).ok()) ::_exit(3);
    ::_exit(0);  // no destructors: as abrupt as a crash for the files
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto left = listing(dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.begin()->starts_with(".varko-") && left.begin()->ends_with(".part"));
  EXPECT_EQ(*clean_stale_partials(dir), 1u);
  EXPECT_TRUE(listing(dir).empty());
}

}  // namespace
}  // namespace varko::core
