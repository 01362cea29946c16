// The byte ends of the link: what the frame reader reads from and the frame
// writers write to. The link's pipes are file descriptors; tests may put
// anything else behind the same two interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "varko/base/result.hpp"
#include "varko/capture/child.hpp"
#include "varko/link/error.hpp"

namespace varko::link {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to `buf.size()` bytes; 0 at the end of input. Interrupted reads are
  // repeated inside.
  virtual Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // All of `data` or an error; a short write is continued inside.
  virtual Result<void, IoError> write(std::span<const std::uint8_t> data) = 0;
  // All of the parts in order, as one write where the stream can (a frame's
  // header, head and body then wake the reader once); by default one write
  // per part.
  virtual Result<void, IoError> write_parts(std::span<const std::span<const std::uint8_t>> parts);
  // From another thread: makes a write that waits on the other end fail
  // now, where the stream can (a socket is shut for writing).
  virtual void abort() noexcept {}
};

using capture::Fd;

// Reads a descriptor; owns it.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(Fd fd) : fd_(std::move(fd)) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;
  int fd() const noexcept { return fd_.get(); }

 private:
  Fd fd_;
};

// Writes a descriptor (a pipe or a stream socket; a socket write never
// raises SIGPIPE); owns it.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(Fd fd);
  Result<void, IoError> write(std::span<const std::uint8_t> data) override;
  Result<void, IoError> write_parts(std::span<const std::span<const std::uint8_t>> parts) override;
  void abort() noexcept override;
  int fd() const noexcept { return fd_.get(); }

 private:
  Fd fd_;
  bool socket_ = false;
};

}  // namespace varko::link
