// Private files of the device component: the key file is published once,
// complete or not at all, and never replaced.
#pragma once

#include <filesystem>

#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"
#include "varko/device/device_key.hpp"

namespace varko::device::fsutil {

// Writes the bytes to a new file beside `path`, named ".<name>.<16 hex>.tmp",
// created with mode 0600 and flushed to disk, and returns its path. Nothing is
// left behind on failure. A path without a file name is an InvalidArgument.
Result<std::filesystem::path, Error> write_temp(const std::filesystem::path& path, ByteView bytes);

// Publishes the bytes under `path`, which must not exist yet (KeyExists
// otherwise): a temporary file hard-linked to the target, so the target either
// exists complete or not at all. The folder is flushed afterwards.
Result<void, Error> write_new_private(const std::filesystem::path& path, ByteView bytes);

// Flushes the folder that holds `path`; errors are ignored.
void sync_dir(const std::filesystem::path& path) noexcept;

}  // namespace varko::device::fsutil
