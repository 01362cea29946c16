// One connected unix socket to a sidecar, as its app holds it: dialled until
// the sidecar listens, written whole, read in pieces and split into lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varko/base/result.hpp"

namespace varko::client {

class Link {
 public:
  Link() = default;
  explicit Link(int fd) : fd_(fd) {}
  Link(Link&& o) noexcept : fd_(std::exchange(o.fd_, -1)), in_(std::move(o.in_)) {}
  Link& operator=(Link&& o) noexcept;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { close(); }

  // Dials until the sidecar listens or the time is up.
  static Result<Link, std::string> dial(const std::filesystem::path& path,
                                        std::chrono::steady_clock::time_point until);

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }

  // Writes all the bytes; false when the socket failed.
  bool send(std::string_view bytes);

  // Reads what is there (after poll said so, or blocking); false at the end
  // or an error.
  bool read_some(std::vector<std::uint8_t>& into);

  // Lines complete so far.
  std::vector<std::string> lines(std::span<const std::uint8_t> bytes);

  void finish_writing();
  void close();

 private:
  int fd_ = -1;
  std::string in_;
};

}  // namespace varko::client
