#include "varko/core/password_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "varko/base/files.hpp"

namespace varko::core {

namespace enroll {
namespace {

// A password record is a few dozen bytes; anything much larger is not one.
constexpr std::uint64_t kMaxRecordFile = 64 * 1024;

// Creates every missing folder of the path, private to this user; folders
// that exist are left as they are.
Result<void, CoreError> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return err(CoreError::of_io(std::error_code(errno, std::system_category()).message()));
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return err(CoreError::of_io(ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message()));
  }
  return {};
}

Result<std::optional<peer::PasswordRecord>, CoreError> read_record(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path, kMaxRecordFile);
  if (!bytes) {
    const auto& e = bytes.error();
    if (e.not_found()) return std::optional<peer::PasswordRecord>{};
    if (e.kind == fs::FileError::Kind::TooLarge) {
      return err(CoreError::of_guard(peer::GuardError::of(peer::GuardError::Kind::BadRecord)));
    }
    return err(CoreError::of_io(fs::text(e)));
  }
  auto record = peer::PasswordRecord::from_bytes(*bytes);
  if (!record) return err(CoreError::of_guard(std::move(record).error()));
  return std::optional<peer::PasswordRecord>{std::move(record).value()};
}

Result<PasswordGuardHandle, CoreError> open_guard(const std::filesystem::path& lock_path,
                                                  std::optional<peer::PasswordRecord> record) {
  auto guard = peer::PasswordGuard::open(std::move(record), std::make_unique<peer::LockoutFile>(lock_path));
  if (!guard) return err(CoreError::of_guard(std::move(guard).error()));
  return std::make_shared<SharedPasswordGuard>(std::move(guard).value());
}

}  // namespace

Result<void, CoreError> write_private(const std::filesystem::path& path, ByteView bytes) {
  auto written = fs::replace_file(path, bytes, 0600);
  if (!written) return err(CoreError::of_io(fs::text(written.error())));
  return {};
}

Result<std::optional<PasswordGuardHandle>, CoreError> open_unattended_password(
    const std::filesystem::path& state_dir, std::optional<peer::Password> new_password) {
  using Opened = std::optional<PasswordGuardHandle>;
  VARKO_TRY_VOID(make_private_dirs(state_dir));
  const auto pw_path = state_dir / kPasswordFile;
  const auto lock_path = state_dir / kLockoutFile;
  VARKO_TRY(auto stored, read_record(pw_path));

  if (new_password && stored) {
    auto same = stored->verify(*new_password);
    if (!same) return err(CoreError::of_guard(std::move(same).error()));
    if (*same) new_password.reset();  // kept as it is, lock-out state included
  }
  if (new_password) {
    auto record = peer::PasswordRecord::create(*new_password, peer::kStoredParams);
    new_password.reset();  // wiped
    if (!record) return err(CoreError::of_guard(std::move(record).error()));
    auto bytes = record->to_bytes();
    if (!bytes) return err(CoreError::of_guard(std::move(bytes).error()));
    VARKO_TRY_VOID(write_private(pw_path, *bytes));
    VARKO_TRY(auto handle, open_guard(lock_path, std::nullopt));
    auto set = handle->with([&](peer::PasswordGuard& g) { return g.set_record(std::move(record).value()); });
    if (!set) return err(CoreError::of_guard(std::move(set).error()));
    return Opened{std::move(handle)};
  }
  if (!stored) return Opened{};
  VARKO_TRY(auto handle, open_guard(lock_path, std::move(stored)));
  return Opened{std::move(handle)};
}

Result<bool, CoreError> clear_unattended_password(const std::filesystem::path& state_dir) {
  // Whether it existed is what the removal itself says, so that nothing can
  // come between a look and the removal.
  auto remove = [](const std::filesystem::path& path) -> Result<bool, CoreError> {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return err(CoreError::of_io(std::error_code(errno, std::system_category()).message()));
  };
  VARKO_TRY(const bool existed, remove(state_dir / kPasswordFile));
  VARKO_TRY_VOID(remove(state_dir / kLockoutFile));
  return existed;
}

}  // namespace enroll
}  // namespace varko::core
