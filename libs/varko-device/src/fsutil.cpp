#include "varko/device/fsutil.hpp"

#include "varko/base/files.hpp"
#include "io_error.hpp"

namespace varko::device::fsutil {
namespace {

Error from_file_error(const fs::FileError& e) {
  switch (e.kind) {
    case fs::FileError::Kind::NoFileName: return Error::invalid_argument("ruta sin nombre de archivo");
    case fs::FileError::Kind::NoEntropy: return Error::of(Error::Kind::NoEntropy);
    case fs::FileError::Kind::Exists: return Error::of(Error::Kind::KeyExists);
    default: return io_error(e);
  }
}

}  // namespace

Result<std::filesystem::path, Error> write_temp(const std::filesystem::path& path, ByteView bytes) {
  auto tmp = fs::write_temp(path, bytes, 0600);
  if (!tmp) return err(from_file_error(tmp.error()));
  return std::move(*tmp);
}

Result<void, Error> write_new_private(const std::filesystem::path& path, ByteView bytes) {
  auto done = fs::publish_new_file(path, bytes, 0600);
  if (!done) return err(from_file_error(done.error()));
  return {};
}

void sync_dir(const std::filesystem::path& path) noexcept { fs::sync_dir(path); }

}  // namespace varko::device::fsutil
