#include "varko/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "varko/base/random.hpp"

namespace varko::fs {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

FileError io(std::error_code code) { return {FileError::Kind::Io, code}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Opens and checks; the caller reads `info.size` bytes into its own storage.
Result<int, FileError> open_checked(const std::filesystem::path& path, std::uint64_t max_size, FileInfo& info) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return err(FileError{FileError::Kind::NotRegular, last_error()});
    return err(io(last_error()));
  }
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(io(last_error()));
  if (!S_ISREG(st.st_mode)) return err(FileError{FileError::Kind::NotRegular, {}});
  info.mode = st.st_mode;
  info.size = static_cast<std::uint64_t>(st.st_size);
  if (info.size > max_size) return err(FileError{FileError::Kind::TooLarge, {}});
  return guard.release();
}

bool read_exact(int fd, std::uint8_t* out, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string text(const FileError& e) {
  switch (e.kind) {
    case FileError::Kind::Io: return e.code.message();
    case FileError::Kind::NoFileName: return "ruta sin nombre de archivo";
    case FileError::Kind::NoEntropy: return "el sistema no dio entropía";
    case FileError::Kind::Exists: return "el archivo ya existe";
    case FileError::Kind::NotRegular: return "no es un archivo normal";
    case FileError::Kind::TooLarge: return "el archivo es demasiado grande";
  }
  return "error de archivo";
}

Result<std::filesystem::path, FileError> write_temp(const std::filesystem::path& path, ByteView bytes,
                                                    mode_t mode) {
  if (!path.has_filename()) return err(FileError{FileError::Kind::NoFileName, {}});
  std::array<std::uint8_t, 8> rnd{};
  if (!random_bytes(rnd)) return err(FileError{FileError::Kind::NoEntropy, {}});
  auto tmp = path.parent_path() / ("." + path.filename().string() + "." + hex_encode(rnd) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return err(io(last_error()));
  Fd guard(fd);
  // The umask must not widen or narrow what the caller asked for.
  if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) {
    auto code = last_error();
    ::unlink(tmp.c_str());
    return err(io(code));
  }
  if (::close(guard.release()) != 0) {
    auto code = last_error();
    ::unlink(tmp.c_str());
    return err(io(code));
  }
  return tmp;
}

Result<void, FileError> replace_file(const std::filesystem::path& path, ByteView bytes, mode_t mode) {
  VARKO_TRY(auto tmp, write_temp(path, bytes, mode));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto code = last_error();
    ::unlink(tmp.c_str());
    return err(io(code));
  }
  sync_dir(path);
  return {};
}

Result<void, FileError> publish_new_file(const std::filesystem::path& path, ByteView bytes, mode_t mode) {
  VARKO_TRY(auto tmp, write_temp(path, bytes, mode));
  int rc = ::link(tmp.c_str(), path.c_str());
  auto code = last_error();
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (code == std::errc::file_exists) return err(FileError{FileError::Kind::Exists, code});
    return err(io(code));
  }
  sync_dir(path);
  return {};
}

void sync_dir(const std::filesystem::path& path) noexcept {
  auto parent = path.parent_path();
  if (parent.empty()) parent = ".";
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Result<Bytes, FileError> read_file(const std::filesystem::path& path, std::uint64_t max_size, FileInfo* info) {
  FileInfo local;
  FileInfo& fi = info ? *info : local;
  VARKO_TRY(int fd, open_checked(path, max_size, fi));
  Fd guard(fd);
  Bytes out(static_cast<std::size_t>(fi.size));
  std::size_t got = 0;
  if (!read_exact(fd, out.data(), out.size(), got)) return err(io(last_error()));
  out.resize(got);
  return out;
}

Result<SecretBytes, FileError> read_secret_file(const std::filesystem::path& path, std::uint64_t max_size,
                                                FileInfo* info) {
  FileInfo local;
  FileInfo& fi = info ? *info : local;
  VARKO_TRY(int fd, open_checked(path, max_size, fi));
  Fd guard(fd);
  auto out = SecretBytes::zeroed(static_cast<std::size_t>(fi.size));
  std::size_t got = 0;
  if (!read_exact(fd, out.mutable_bytes().data(), out.size(), got)) return err(io(last_error()));
  if (got != out.size()) {
    SecretBytes shorter(out.bytes().first(got));
    return shorter;
  }
  return out;
}

}  // namespace varko::fs
