#include "varko/peer/password.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "varko/base/encoding.hpp"
#include "varko/base/files.hpp"

namespace varko::peer {
namespace {

using Kind = GuardError::Kind;
namespace fsys = std::filesystem;

// The cheapest parameters a record may carry (also the engine's own).
constexpr Argon2Params kParams{19456, 2, 1};
const Password kRight{"correct horse"};
const Password kWrong{"wrong horse!"};

ByteView salt16() {
  static const std::string s = "saltsaltsaltsalt";
  return as_bytes(s);
}

const PasswordRecord& record() {
  static const PasswordRecord r = *PasswordRecord::create_with_salt(kRight, kParams, salt16());
  return r;
}

// A store in memory whose saves can be made to fail.
struct MemoryStore : LockoutStore {
  std::optional<LockoutState>* slot;
  bool* fail_save;
  Result<std::optional<LockoutState>, GuardError> load() override { return *slot; }
  Result<void, GuardError> save(const LockoutState& s) override {
    if (*fail_save) return err(GuardError{Kind::LockoutIo, "disco lleno"});
    *slot = s;
    return {};
  }
};

struct GuardFixture {
  std::optional<LockoutState> stored;
  bool fail_save = false;

  PasswordGuard open(std::optional<PasswordRecord> r = record()) {
    auto store = std::make_unique<MemoryStore>();
    store->slot = &stored;
    store->fail_save = &fail_save;
    auto g = PasswordGuard::open(std::move(r), std::move(store));
    EXPECT_TRUE(g.ok());
    return std::move(g).value();
  }
};

class TempDir {
 public:
  TempDir() {
    path_ = fsys::temp_directory_path() / ("varko-pw-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(path_);
    fsys::create_directories(path_);
  }
  ~TempDir() { fsys::remove_all(path_); }
  const fsys::path& path() const { return path_; }

 private:
  fsys::path path_;
};

TEST(PasswordRecord, MatchesArgon2idOfTheCommandLineTool) {
  // echo -n 'correct horse' | argon2 saltsaltsaltsalt -id -t 2 -k 19456 -p 1 -l 32 -r
  EXPECT_EQ(hex_encode(record().hash), "01dc1e04bc1c7e59cd5f61d55bc8b532dbbb7ebae7e0a8bb87fad8486b94ec8b");
  EXPECT_EQ(*record().verify(kRight), true);
  EXPECT_EQ(*record().verify(kWrong), false);
  EXPECT_EQ(*record().verify(Password("")), false);
  EXPECT_EQ(*record().verify(Password(std::string(257, 'a'))), false);

  auto bytes = record().to_bytes();
  ASSERT_TRUE(bytes.ok());
  // Canonical key order on disk: p, t, v, alg, hash, salt, m_kib.
  EXPECT_EQ(hex_encode(ByteView(*bytes).first(11)), "a761700161740261760163");
  auto back = PasswordRecord::from_bytes(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, record());

  auto fresh = PasswordRecord::create(kRight, kParams);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->salt, record().salt);
  EXPECT_EQ(*fresh->verify(kRight), true);
}

TEST(PasswordRecord, PasswordLengthAndParameterLimits) {
  const std::string four_byte = "\xF0\x9F\x98\x80";  // one character, four bytes
  std::string c65;
  for (int i = 0; i < 65; ++i) c65 += four_byte;
  std::string c8_wide;
  for (int i = 0; i < 8; ++i) c8_wide += "\xC3\xB1";
  struct Case {
    const char* name;
    std::string password;
    Argon2Params params;
    std::optional<Kind> error;
  } cases[] = {
      {"7 characters", "1234567", kParams, Kind::PasswordLength},
      {"8 characters", "12345678", kParams, std::nullopt},
      {"8 two-byte characters", c8_wide, kParams, std::nullopt},
      {"65 characters of 260 bytes", c65, kParams, Kind::PasswordLength},
      {"m_kib below range", "correct horse", {19455, 2, 1}, Kind::BadParams},
      {"t below range", "correct horse", {19456, 1, 1}, Kind::BadParams},
      {"p above range", "correct horse", {19456, 2, 17}, Kind::BadParams},
  };
  for (const auto& c : cases) {
    auto r = PasswordRecord::create_with_salt(Password(c.password), c.params, salt16());
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name;
    }
  }
  EXPECT_EQ(text(GuardError::of(Kind::PasswordLength)), "la contraseña debe tener entre 8 caracteres y 256 bytes");
}

TEST(PasswordRecord, FromBytesRefusesDamagedRecords) {
  auto with = [](auto change) {
    PasswordRecord r = record();
    change(r);
    return proto::cose::encode(r);
  };
  Bytes good = *record().to_bytes();
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes other_alg = good;  // "argon2id" spelt "argon2ix"
  const std::string alg = "argon2id";
  auto at = std::search(other_alg.begin(), other_alg.end(), alg.begin(), alg.end());
  ASSERT_NE(at, other_alg.end());
  at[7] = 'x';
  struct Case {
    const char* name;
    Bytes bytes;
    Kind kind;
  } cases[] = {
      {"m_kib 19455", with([](PasswordRecord& r) { r.m_kib = 19455; }), Kind::BadParams},
      {"t 1", with([](PasswordRecord& r) { r.t = 1; }), Kind::BadParams},
      {"salt of 15 bytes", with([](PasswordRecord& r) { r.salt.pop_back(); }), Kind::BadRecord},
      {"hash of 31 bytes", with([](PasswordRecord& r) { r.hash.pop_back(); }), Kind::BadRecord},
      {"version 2", with([](PasswordRecord& r) { r.v = 2; }), Kind::BadRecord},
      {"another algorithm", other_alg, Kind::BadRecord},
      {"trailing byte", trailing, Kind::BadRecord},
      {"empty", Bytes{}, Kind::BadRecord},
  };
  for (const auto& c : cases) {
    auto r = PasswordRecord::from_bytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

TEST(LockoutState, FreshStateBytes) {
  EXPECT_EQ(hex_encode(proto::cose::encode(LockoutState::fresh())),
            "a361760165756e74696c00686661696c7572657300");
}

// One host under a guessing viewer: the answers and the state saved after
// each attempt.
TEST(PasswordGuard, BackOffThenLockOutThenReset) {
  using namespace outcome;
  constexpr std::uint64_t T = 1'000'000;
  struct Step {
    const char* name;
    std::uint64_t now;
    const Password* password;
    AuthOutcome answer;
    LockoutState stored;
  } steps[] = {
      {"first wrong", T, &kWrong, Bad{1, 1}, {1, 1, T + 1}},
      {"right one during the wait", T, &kRight, Waiting{false, 1}, {1, 1, T + 1}},
      {"second wrong", T + 1, &kWrong, Bad{2, 2}, {1, 2, T + 3}},
      {"third wrong", T + 3, &kWrong, Bad{3, 4}, {1, 3, T + 7}},
      {"fourth wrong", T + 7, &kWrong, Bad{4, 8}, {1, 4, T + 15}},
      {"fifth wrong locks", T + 15, &kWrong, Locked{5, 900}, {1, 5, T + 915}},
      {"right one while locked", T + 914, &kRight, Waiting{true, 1}, {1, 5, T + 915}},
      {"sixth wrong locks again", T + 915, &kWrong, Locked{6, 900}, {1, 6, T + 1815}},
      {"right one after the wait", T + 1815, &kRight, Accepted{6, std::nullopt}, LockoutState::fresh()},
      {"wrong again starts over", T + 1815, &kWrong, Bad{1, 1}, {1, 1, T + 1816}},
  };
  GuardFixture fx;
  auto guard = fx.open();
  for (const auto& s : steps) {
    auto answer = guard.attempt(*s.password, s.now);
    ASSERT_TRUE(answer.ok()) << s.name;
    EXPECT_EQ(*answer, s.answer) << s.name;
    ASSERT_TRUE(fx.stored.has_value()) << s.name;
    EXPECT_EQ(*fx.stored, s.stored) << s.name;
  }
}

TEST(PasswordGuard, StartingStates) {
  using namespace outcome;
  constexpr std::uint64_t T = 5'000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::optional<LockoutState> stored;
    bool with_record;
    std::uint64_t now;
    const Password* password;
    AuthOutcome answer;
  } cases[] = {
      {"deadline clamped to the count's delay", LockoutState{1, 2, T + 100000}, true, T, &kWrong, Waiting{false, 2}},
      {"deadline without failures is dropped", LockoutState{1, 0, T + 50}, true, T, &kRight, Accepted{0, {}}},
      {"after three failures", LockoutState{1, 3, 0}, true, T, &kRight, Accepted{3, {}}},
      {"no record", std::nullopt, false, T, &kRight, Unavailable{}},
      {"waiting comes before unavailable", LockoutState{1, 1, T + 1}, false, T, &kRight, Waiting{false, 1}},
      {"deadline saturates", LockoutState{1, 4, 0}, true, kMax - 3, &kWrong, Locked{5, 900}},
      {"count saturates", LockoutState{1, kMax, 0}, true, T, &kWrong, Locked{kMax, 900}},
  };
  for (const auto& c : cases) {
    GuardFixture fx;
    fx.stored = c.stored;
    auto guard = fx.open(c.with_record ? std::optional(record()) : std::nullopt);
    auto answer = guard.attempt(*c.password, c.now);
    ASSERT_TRUE(answer.ok()) << c.name;
    EXPECT_EQ(*answer, c.answer) << c.name;
  }
  GuardFixture fx;
  fx.stored = LockoutState{1, 4, 0};
  auto guard = fx.open();
  ASSERT_TRUE(guard.attempt(kWrong, kMax - 3).ok());
  EXPECT_EQ(fx.stored->until, kMax);
}

TEST(PasswordGuard, FailedSaves) {
  // Before the check: the attempt fails and the password is not looked at.
  GuardFixture fx;
  auto guard = fx.open();
  fx.fail_save = true;
  auto answer = guard.attempt(kRight, 100);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, Kind::LockoutIo);
  EXPECT_EQ(guard.state(), LockoutState::fresh());

  // After a match: the answer stands, the failed reset is handed back.
  std::optional<LockoutState> stored2 = LockoutState{1, 2, 0};
  struct FailSecond : LockoutStore {
    std::optional<LockoutState>* slot;
    int saves = 0;
    Result<std::optional<LockoutState>, GuardError> load() override { return *slot; }
    Result<void, GuardError> save(const LockoutState& s) override {
      if (++saves == 2) return err(GuardError{Kind::LockoutIo, "disco lleno"});
      *slot = s;
      return {};
    }
  };
  auto store = std::make_unique<FailSecond>();
  store->slot = &stored2;
  auto g = PasswordGuard::open(record(), std::move(store));
  ASSERT_TRUE(g.ok());
  auto ok = g->attempt(kRight, 100);
  ASSERT_TRUE(ok.ok());
  const auto& accepted = std::get<outcome::Accepted>(*ok);
  EXPECT_EQ(accepted.failures, 2u);
  ASSERT_TRUE(accepted.reset_error.has_value());
  EXPECT_EQ(text(*accepted.reset_error), "E/S del estado de bloqueo: disco lleno");
  EXPECT_EQ(stored2->failures, 3u);  // what a restart would see
  EXPECT_EQ(g->state(), LockoutState::fresh());

  // set_record: a failed save keeps the old record and state.
  GuardFixture fx3;
  fx3.stored = LockoutState{1, 3, 0};
  auto guard3 = fx3.open();
  fx3.fail_save = true;
  EXPECT_FALSE(guard3.set_record(std::nullopt).ok());
  EXPECT_TRUE(guard3.has_record());
  EXPECT_EQ(guard3.state().failures, 3u);
  fx3.fail_save = false;
  EXPECT_TRUE(guard3.set_record(std::nullopt).ok());
  EXPECT_FALSE(guard3.has_record());
  EXPECT_EQ(*fx3.stored, LockoutState::fresh());
}

TEST(LockoutFile, DamagedMissingAndUnwritableFiles) {
  TempDir dir;
  auto path = dir.path() / "unattended.lock";
  auto open_file = [&] { return PasswordGuard::open(record(), std::make_unique<LockoutFile>(path)); };

  {  // missing: fresh, and nothing written by opening
    auto g = open_file();
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->state(), LockoutState::fresh());
    EXPECT_FALSE(fsys::exists(path));
    ASSERT_TRUE(g->attempt(kWrong, 10).ok());
    auto bytes = fs::read_file(path, 100);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*proto::cose::from_canonical<LockoutState>(*bytes), (LockoutState{1, 1, 11}));
    EXPECT_EQ(fsys::status(path).permissions() & fsys::perms::all, fsys::perms::owner_read | fsys::perms::owner_write);
  }
  {  // a new record resets the file to the fresh state, byte for byte
    auto g = open_file();
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(g->set_record(record()).ok());
    EXPECT_EQ(hex_encode(*fs::read_file(path, 100)), "a361760165756e74696c00686661696c7572657300");
  }
  const Bytes v2 = proto::cose::encode(LockoutState{2, 0, 0});
  const Bytes garbage{0x13, 0x37, 0xff, 0x00, 0x42};
  const Bytes too_long = [] {  // a good state, then more than a state file holds
    Bytes b = proto::cose::encode(LockoutState{1, 0, 0});
    b.resize(4097, 0);
    return b;
  }();
  for (const Bytes* damaged : {&v2, &garbage, &too_long}) {
    ASSERT_TRUE(fs::replace_file(path, *damaged).ok());
    auto g = open_file();
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->state(), (LockoutState{1, 4, 0}));
    auto answer = g->attempt(kWrong, 10);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, AuthOutcome(outcome::Locked{5, 900}));
  }
  {  // a folder where the file should be cannot be read
    fsys::remove(path);
    fsys::create_directory(path);
    auto g = open_file();
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().kind, Kind::LockoutIo);
  }
  {  // unwritable after opening: a folder took the file's place
    fsys::remove_all(path);
    auto g = open_file();
    ASSERT_TRUE(g.ok());
    fsys::create_directories(path / "inside");
    auto answer = g->attempt(kRight, 10);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, Kind::LockoutIo);
    EXPECT_EQ(g->state(), LockoutState::fresh());
  }
}

}  // namespace
}  // namespace varko::peer
