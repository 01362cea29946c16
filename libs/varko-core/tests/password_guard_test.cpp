#include "varko/core/password_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "varko/base/files.hpp"
#include "varko/core/platform.hpp"

namespace varko::core {
namespace {

namespace fsys = std::filesystem;
using peer::Password;

class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fsys::temp_directory_path() /
            ("varko-core-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(root_);
    dir_ = root_ / "a" / "state";
  }
  void TearDown() override { fsys::remove_all(root_); }

  Bytes file(const char* name) { return *fs::read_file(dir_ / name, 1 << 20); }
  peer::LockoutState lock_state() { return *proto::cose::from_canonical<peer::LockoutState>(file(kLockoutFile)); }
  static unsigned mode(const fsys::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  fsys::path root_;
  fsys::path dir_;
};

TEST_F(StateDir, NoPasswordNoFileNoGuard) {
  auto g = enroll::open_unattended_password(dir_, std::nullopt);
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->has_value());
  EXPECT_TRUE(fsys::is_directory(dir_));
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_TRUE(fsys::is_empty(dir_));
}

TEST_F(StateDir, NewSameAndChangedPassword) {
  const Password first("correct horse");
  auto g = enroll::open_unattended_password(dir_, first);
  ASSERT_TRUE(g.ok() && g->has_value());
  EXPECT_EQ(mode(dir_ / kPasswordFile), 0600u);
  EXPECT_EQ(lock_state(), peer::LockoutState::fresh());
  const Bytes record = file(kPasswordFile);
  EXPECT_EQ(peer::PasswordRecord::from_bytes(record)->m_kib, 19456u);

  // One failure on record, then the same password again: both files stay.
  auto wrong = (**g)->attempt(Password("wrong horse"), 50);
  ASSERT_TRUE(wrong.ok());
  auto again = enroll::open_unattended_password(dir_, first);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(file(kPasswordFile), record);
  EXPECT_EQ(lock_state().failures, 1u);
  EXPECT_EQ((**again)->with([](peer::PasswordGuard& pg) { return pg.state().failures; }), 1u);

  // Reopening without a password keeps the stored one.
  auto stored = enroll::open_unattended_password(dir_, std::nullopt);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  auto ok = (**stored)->attempt(first, 100);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, peer::AuthOutcome(peer::outcome::Accepted{1, {}}));

  (void)(**stored)->attempt(Password("wrong horse"), 200);
  auto changed = enroll::open_unattended_password(dir_, Password("battery staple"));
  ASSERT_TRUE(changed.ok() && changed->has_value());
  EXPECT_NE(file(kPasswordFile), record);
  EXPECT_EQ(lock_state(), peer::LockoutState::fresh());
  EXPECT_EQ(*(**changed)->attempt(Password("battery staple"), 300), peer::AuthOutcome(peer::outcome::Accepted{0, {}}));
}

TEST_F(StateDir, BadFilesAreErrors) {
  ASSERT_TRUE(enroll::open_unattended_password(dir_, std::nullopt).ok());
  struct Case {
    const char* name;
    Bytes content;
    std::optional<Password> given;
    std::string text;
  } cases[] = {
      {"damaged record", Bytes{1, 2, 3}, std::nullopt, "registro de contraseña no válido"},
      {"damaged record with a new password", Bytes{1, 2, 3}, Password("correct horse"), "registro de contraseña no válido"},
      {"a record far too large", Bytes(100000, 0), std::nullopt, "registro de contraseña no válido"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(enroll::write_private(dir_ / kPasswordFile, c.content).ok());
    auto g = enroll::open_unattended_password(dir_, c.given);
    ASSERT_FALSE(g.ok()) << c.name;
    EXPECT_EQ(text(g.error()), c.text) << c.name;
    EXPECT_EQ(file(kPasswordFile), c.content) << c.name << ": left as it was";
  }
  fsys::remove(dir_ / kPasswordFile);
  fsys::create_directory(dir_ / kPasswordFile);
  auto g = enroll::open_unattended_password(dir_, std::nullopt);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().kind, CoreError::Kind::Io);
  EXPECT_EQ(text(g.error()).rfind("E/S: ", 0), 0u);

  std::ofstream(root_ / "plain") << "x";
  auto not_a_dir = enroll::open_unattended_password(root_ / "plain" / "state", std::nullopt);
  ASSERT_FALSE(not_a_dir.ok());
  EXPECT_EQ(not_a_dir.error().kind, CoreError::Kind::Io);
}

// Clearing removes the password and its lock-out state, tells whether a
// password was stored, and leaves the lock-out state when the password
// cannot be removed.
TEST_F(StateDir, ClearingTheAccessPassword) {
  fsys::create_directories(dir_);
  struct Case {
    const char* name;
    bool pw;
    bool lock;
  } cases[] = {{"both", true, true}, {"the password alone", true, false}, {"the lock-out state alone", false, true},
               {"neither", false, false}};
  for (const auto& c : cases) {
    if (c.pw) ASSERT_TRUE(enroll::write_private(dir_ / kPasswordFile, as_bytes("registro")).ok());
    if (c.lock) ASSERT_TRUE(enroll::write_private(dir_ / kLockoutFile, as_bytes("estado")).ok());
    auto cleared = enroll::clear_unattended_password(dir_);
    ASSERT_TRUE(cleared.ok()) << c.name;
    EXPECT_EQ(*cleared, c.pw) << c.name;
    EXPECT_FALSE(fsys::exists(dir_ / kPasswordFile)) << c.name;
    EXPECT_FALSE(fsys::exists(dir_ / kLockoutFile)) << c.name;
  }
  // A password that cannot be removed (here a folder with something in it).
  fsys::create_directories(dir_ / kPasswordFile / "x");
  ASSERT_TRUE(enroll::write_private(dir_ / kLockoutFile, as_bytes("estado")).ok());
  auto failed = enroll::clear_unattended_password(dir_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, CoreError::Kind::Io);
  EXPECT_TRUE(fsys::exists(dir_ / kLockoutFile)) << "the lock-out state stays";
}

TEST_F(StateDir, WritePrivateReplacesAtomically) {
  fsys::create_directories(dir_);
  const auto path = dir_ / "session.json";
  ASSERT_TRUE(enroll::write_private(path, as_bytes("uno")).ok());
  ASSERT_TRUE(enroll::write_private(path, as_bytes("dos")).ok());
  EXPECT_EQ(as_text(file("session.json")), "dos");
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir_), fsys::directory_iterator()), 1) << "no temporary left";
  auto failed = enroll::write_private(dir_ / "missing" / "x", as_bytes("tres"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, CoreError::Kind::Io);
}

TEST(NoFiles, RefusesEverything) {
  NoFiles store;
  const peer::Offer offer{{}, "a.txt", 10};
  EXPECT_EQ(*store.begin_receive(offer), peer::ReceiveStart::refused());
  auto deferred = store.begin_receive_deferred(offer);
  ASSERT_TRUE(deferred.ok());
  ASSERT_FALSE(deferred->is_pending());
  EXPECT_EQ(deferred->value(), peer::ReceiveStart::refused());
  EXPECT_EQ(*store.finish({}, {}), false);
  EXPECT_EQ(store.finish_deferred({}, {})->value(), false);
  store.abort({});
  for (auto e : {store.write({}, 0, as_bytes("x")).error(), store.read({}, 0, 1).error(), store.sha256({}).error()}) {
    EXPECT_EQ(text(e), "plataforma: sin almacén de archivos");
  }
}

}  // namespace
}  // namespace varko::core
