// Files on disk: the one place that writes files others read and reads files
// that come from outside.
//
// Writing: the bytes go to a fresh temporary name beside the target (created
// with O_EXCL|O_NOFOLLOW and the given mode), are flushed with fsync, and are
// then renamed over the target (replace_file) or hard-linked to a target that
// must not exist yet (publish_new_file). The folder is synced afterwards.
// Reading: the file is opened once with O_NOFOLLOW and checked on the open
// descriptor (fstat), with a size limit before anything is read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"

namespace varko::fs {

struct FileError {
  enum class Kind {
    Io,          // the system call failed: `code` says why
    NoFileName,  // the path names no file
    NoEntropy,   // no random bytes for the temporary name
    Exists,      // publish_new_file: the target exists already
    NotRegular,  // read: a link, a folder or another kind of entry
    TooLarge,    // read: larger than the caller's limit
  };
  Kind kind = Kind::Io;
  std::error_code code{};

  bool not_found() const { return kind == Kind::Io && code == std::errc::no_such_file_or_directory; }
};

std::string text(const FileError& e);

// Writes the bytes to a new temporary file beside `path` and returns its path:
// ".<name>.<16 hex digits>.tmp". Nothing is left behind on failure.
Result<std::filesystem::path, FileError> write_temp(const std::filesystem::path& path, ByteView bytes,
                                                    mode_t mode = 0600);

// Atomically replaces (or creates) `path` with the bytes.
Result<void, FileError> replace_file(const std::filesystem::path& path, ByteView bytes, mode_t mode = 0600);

// Publishes the bytes under `path`, which must not exist yet (Exists otherwise).
// Readers see either no file or the whole file.
Result<void, FileError> publish_new_file(const std::filesystem::path& path, ByteView bytes,
                                         mode_t mode = 0600);

// Flushes the folder that holds `path`; errors are ignored.
void sync_dir(const std::filesystem::path& path) noexcept;

struct FileInfo {
  mode_t mode = 0;  // st_mode of the open file
  std::uint64_t size = 0;
};

// Opens `path` once without following a link, requires a regular file of at
// most `max_size` bytes and reads it whole.
Result<Bytes, FileError> read_file(const std::filesystem::path& path, std::uint64_t max_size,
                                   FileInfo* info = nullptr);
// The same into wiping storage, for files that hold secrets.
Result<SecretBytes, FileError> read_secret_file(const std::filesystem::path& path, std::uint64_t max_size,
                                                FileInfo* info = nullptr);

}  // namespace varko::fs
