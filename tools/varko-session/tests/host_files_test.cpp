#include "varko/sidecar/host_files.hpp"

#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "varko/host/factory.hpp"

namespace varko::sidecar {
namespace {

namespace fsys = std::filesystem;

// Lines passed to the host log, from whichever thread.
struct SavedLines {
  std::mutex mu;
  std::vector<std::string> lines;
  host::LogFn fn() {
    return std::make_shared<const std::function<void(const std::string&)>>([this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    });
  }
};

// Threads of this process named `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& t : fsys::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(t.path() / "comm"), comm);
    if (comm == name) ++n;
  }
  return n;
}

class HostFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fsys::temp_directory_path() /
            ("varko-hostfiles-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(root_);
    fsys::create_directories(root_);
    fsys::permissions(root_, fsys::perms::owner_all);
  }
  void TearDown() override { fsys::remove_all(root_); }
  fsys::path root_;
};

// A file received through the factory's store is logged with its size and
// without its path, on the log's own thread, which ends with the log; the
// settings carry the folder and the limits of a hosted session.
TEST_F(HostFilesTest, EveryReceivedFileIsLoggedByItsSize) {
  SavedLines log;
  const auto inbox = root_ / "Descargas" / "varko";
  {
    auto files = host_files(inbox, log.fn());
    ASSERT_TRUE(files.ok()) << files.error();
    ASSERT_TRUE(files->has_value());
    const auto& f = **files;
    EXPECT_EQ(f.store.dir, inbox);
    EXPECT_EQ(f.store.size_limit, std::uint64_t{4294967296});
    EXPECT_EQ(f.store.free_reserve, std::uint64_t{67108864});
    EXPECT_EQ(threads_named("varko-recibidos"), 1);

    host::FactoryConfig fc;
    fc.mode = host::Synthetic{};
    fc.log = log.fn();
    fc.download = f.store;
    fc.saved = f.saved->sender();
    host::Factory factory(std::move(fc));
    auto store = factory.file_store();
    const peer::Bytes data(1234, 0x5a);
    peer::Sha256 digest{};
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), data.data());
    sha256_digest(&ctx, digest.size(), digest.data());
    const peer::Tid tid{1, 2, 3};
    ASSERT_TRUE(store->begin_receive(peer::Offer{tid, "informe.pdf", data.size()}).ok());
    ASSERT_TRUE(store->write(tid, 0, data).ok());
    auto finished = store->finish(tid, digest);
    ASSERT_TRUE(finished.ok());
    EXPECT_TRUE(*finished);
    EXPECT_TRUE(fsys::exists(inbox / "informe.pdf"));
  }
  // Gone with its owner, after logging what was sent before.
  EXPECT_EQ(threads_named("varko-recibidos"), 0);
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.lines, std::vector<std::string>{"archivo recibido bytes=1234"});
}

// No folder given and no home folder: no store at all, and no thread.
TEST_F(HostFilesTest, WithoutAHomeFolderThereIsNoStore) {
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
    auto files = host_files(std::nullopt, nullptr);
    ASSERT_TRUE(files.ok());
    EXPECT_FALSE(files->has_value());
  }
  ::setenv("HOME", saved.c_str(), 1);
  auto files = host_files(std::nullopt, nullptr);
  ASSERT_TRUE(files.ok() && files->has_value());
  EXPECT_EQ((*files)->store.dir, fsys::path(saved) / "Downloads" / "varko");
  EXPECT_EQ(threads_named("varko-recibidos"), 1);
}

}  // namespace
}  // namespace varko::sidecar
