#include "varko/core/fs_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

namespace varko::core {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// The category of our own "invalid input" error, so that its text is ours.
class PathCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varko.path"; }
  std::string message(int) const override { return "ruta con un byte nulo"; }
};
const PathCategory kPathCategory;

}  // namespace

std::error_code nul_in_path() { return {1, kPathCategory}; }

std::string system_text(const std::error_code& code) { return code.message(); }

std::string text(const DirError& e) {
  switch (e.kind) {
    case DirError::Kind::Inspect:
      return fmt::format("no se pudo consultar la carpeta de destino: {}", system_text(e.code));
    case DirError::Kind::Symlink:
      return "la carpeta de destino es un enlace simbólico";
    case DirError::Kind::NotDir:
      return "la carpeta de destino no es una carpeta";
    case DirError::Kind::OtherOwner:
      return "la carpeta de destino pertenece a otro usuario";
    case DirError::Kind::WritableByOthers:
      return "otros usuarios pueden escribir en la carpeta de destino";
  }
  return {};
}

Result<void, std::error_code> create_private_dir(const std::filesystem::path& dir) {
  if (has_nul(dir)) return err(nul_in_path());
  if (dir.empty()) return err(std::make_error_code(std::errc::no_such_file_or_directory));
  // Parents first, so that every folder this call creates gets 0700: set
  // again after the creation, since the process's file-creation mask may
  // have taken bits the owner needs (a link in its place is left to the
  // folder check).
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) {
      (void)::fchmodat(AT_FDCWD, built.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
      continue;
    }
    const auto code = last_error();
    if (code == std::errc::file_exists) continue;
    // An existing folder in a parent we may not write to answers EACCES or
    // EROFS on some systems: it still counts as existing.
    struct stat parent {};
    if (::stat(built.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode)) continue;
    return err(code);
  }
  // Whatever stands at the end must be a folder (a link to one counts: the
  // folder check that follows refuses links with its own text).
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err(last_error());
  if (!S_ISDIR(st.st_mode)) return err(std::make_error_code(std::errc::not_a_directory));
  return {};
}

Result<void, DirError> check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (has_nul(dir)) return err(DirError{DirError::Kind::Inspect, nul_in_path()});
  if (::lstat(dir.c_str(), &st) != 0) return err(DirError{DirError::Kind::Inspect, last_error()});
  if (S_ISLNK(st.st_mode)) return err(DirError{DirError::Kind::Symlink, {}});
  if (!S_ISDIR(st.st_mode)) return err(DirError{DirError::Kind::NotDir, {}});
  if (st.st_uid != ::geteuid()) return err(DirError{DirError::Kind::OtherOwner, {}});
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return err(DirError{DirError::Kind::WritableByOthers, {}});
  return {};
}

Result<std::uint64_t, std::error_code> free_space(const std::filesystem::path& path) {
  if (has_nul(path)) return err(nul_in_path());
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return err(last_error());
  const std::uint64_t blocks = vfs.f_bavail;
  const std::uint64_t frag = vfs.f_frsize;
  if (frag != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / frag) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * frag;
}

}  // namespace varko::core
