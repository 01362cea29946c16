#include "varko/device/clock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "varko/device/software_key.hpp"
#include "varko/proto/cose.hpp"

namespace varko::device {
namespace {

constexpr std::uint64_t kWall = 1'700'000'000;

struct FakeTime {
  std::uint64_t wall = kWall;
  std::optional<MonoReading> mono;
};

// A time source the test moves by hand.
class FakeSource final : public TimeSource {
 public:
  explicit FakeSource(std::shared_ptr<FakeTime> t) : t_(std::move(t)) {}
  std::uint64_t wall() const override { return t_->wall; }
  std::optional<MonoReading> mono() const override { return t_->mono; }

 private:
  std::shared_ptr<FakeTime> t_;
};

DeviceKeyHandle key_of(std::uint8_t byte) {
  SecretBytes scalar(Bytes(32, byte));
  return std::make_shared<SoftwareKey>(std::move(*SoftwareKey::from_signing_key(scalar)));
}

Bytes sealed_file(const DeviceKey& signer, const HwmClaims& claims, std::string_view kid) {
  auto sealed = proto::cose::seal(proto::cose::kAlgEs256, as_bytes(kid), claims,
                                  [&](ByteView data) { return signer.sign_p256_sha256(data); });
  return std::move(*sealed);
}

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varko-clock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / std::string(kClockFileName);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(ByteView bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  HwmClaims claims(std::uint64_t est, std::uint64_t sts) const {
    return HwmClaims{"vkhwm", key_->dev_id(), est, sts, "boot-1", 100};
  }
  MonotonicClock open() {
    auto clock = MonotonicClock::open(key_, path_, std::make_unique<FakeSource>(time_));
    EXPECT_TRUE(clock.ok()) << (clock.ok() ? "" : text(clock.error()));
    return std::move(*clock);
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  DeviceKeyHandle key_ = key_of(0x42);
  std::shared_ptr<FakeTime> time_ = std::make_shared<FakeTime>();
};

TEST_F(ClockTest, NeverRunsBackwards) {
  MonotonicClock clock = open();  // no file
  EXPECT_EQ(clock.now(), kWall);
  time_->wall = kWall - 3600;  // the system clock is set back an hour
  EXPECT_EQ(clock.now(), kWall);
  time_->wall = kWall + 1;
  EXPECT_EQ(clock.now(), kWall + 1);

  // A verified server time ahead of the system clock raises it; a smaller one changes nothing.
  EXPECT_EQ(clock.observe_verified_sts(kWall + 500), kWall + 500);
  EXPECT_EQ(clock.observe_verified_sts(kWall + 10), kWall + 500);
  EXPECT_EQ(clock.now(), kWall + 500);
}

TEST_F(ClockTest, MonotonicReadingsCarryVerifiedTimeForward) {
  time_->mono = MonoReading{"boot-1", 50};
  MonotonicClock clock = open();
  clock.observe_verified_sts(kWall + 100);
  time_->mono = MonoReading{"boot-1", 60};
  EXPECT_EQ(clock.now(), kWall + 110);
  // After a reboot the elapsed count is not added; the mark stays.
  time_->mono = MonoReading{"boot-2", 500};
  EXPECT_EQ(clock.now(), kWall + 110);
  // A count below the stored one is not used.
  time_->mono = MonoReading{"boot-1", 10};
  EXPECT_EQ(clock.now(), kWall + 110);
}

TEST_F(ClockTest, SealedFileRaisesTheStart) {
  write(sealed_file(*key_, claims(kWall + 900, kWall + 300), key_->dev_id()));
  EXPECT_EQ(open().now(), kWall + 900);
  write(sealed_file(*key_, claims(kWall + 100, kWall + 300), key_->dev_id()));
  EXPECT_EQ(open().now(), kWall + 300);
  // The file's stored reading counts in the same boot: sts + (160 - 100).
  time_->mono = MonoReading{"boot-1", 160};
  EXPECT_EQ(open().now(), kWall + 360);
}

TEST_F(ClockTest, ForeignOrDamagedFilesAreIgnored) {
  auto other = key_of(0x43);
  HwmClaims ahead = claims(kWall + 900, 0);
  HwmClaims wrong_type = ahead;
  wrong_type.typ = "vkpop";
  HwmClaims wrong_dev = ahead;
  wrong_dev.dev = other->dev_id();
  Bytes good = sealed_file(*key_, ahead, key_->dev_id());
  Bytes big = good;
  big.resize(kMaxClockFile + 1);
  struct Row {
    const char* name;
    Bytes file;
  };
  const Row rows[] = {
      {"sealed by another key under our kid", sealed_file(*other, ahead, key_->dev_id())},
      {"sealed by another key under its kid", sealed_file(*other, ahead, other->dev_id())},
      {"another type", sealed_file(*key_, wrong_type, key_->dev_id())},
      {"another device in the claims", sealed_file(*key_, wrong_dev, key_->dev_id())},
      {"4097 bytes", big},
      {"one byte appended", [&] { Bytes b = good; b.push_back(0); return b; }()},
      {"not COSE", Bytes{1, 2, 3}},
  };
  for (const auto& row : rows) {
    write(row.file);
    EXPECT_EQ(open().now(), kWall) << row.name;
  }
  // A link to a good file and a folder are ignored too.
  std::filesystem::remove(path_);
  auto target = dir_ / "real";
  {
    std::ofstream out(target, std::ios::binary);
    out.write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
  }
  std::filesystem::create_symlink(target, path_);
  EXPECT_EQ(open().now(), kWall);
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_EQ(open().now(), kWall);
}

TEST_F(ClockTest, AFileThatCannotBeReadFailsTheOpen) {
  // A path under a regular file cannot be looked at: that is an error, not "no file".
  write(Bytes{1});
  auto under = MonotonicClock::open(key_, path_ / "x", std::make_unique<FakeSource>(time_));
  ASSERT_FALSE(under.ok());
  EXPECT_EQ(under.error().kind, Error::Kind::Io);
  EXPECT_EQ(text(under.error()).rfind("E/S del almacén local: ", 0), 0u);
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file without read permission";
  ::chmod(path_.c_str(), 0);
  auto clock = MonotonicClock::open(key_, path_, std::make_unique<FakeSource>(time_));
  ASSERT_FALSE(clock.ok());
  EXPECT_EQ(clock.error().kind, Error::Kind::Io);
}

}  // namespace
}  // namespace varko::device
