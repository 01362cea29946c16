// Why sending a file to the host failed, with the machine code the
// applications show and the Spanish text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "varko/base/error.hpp"

namespace varko::core {

struct FileError {
  enum class Kind : std::uint8_t {
    LocalRead,         // "local"
    BadName,           // "name"
    OverQuota,         // "quota", with the host's limit in MB
    Denied,            // "denied"
    Policy,            // "policy"
    Busy,              // "busy"
    Cancelled,         // "cancelled"
    HashMismatch,      // "hash"
    RemoteIo,          // "remote_io"
    RemoteClosed,      // "remote", with the host's reason
    TimedOut,          // "timeout"
    ConnectionFailed,  // "transport"
    SessionClosed,     // "session"
  };
  Kind kind = Kind::LocalRead;
  std::uint64_t limit_mb = 0;  // OverQuota
  std::string reason;          // RemoteClosed

  static FileError of(Kind k) { return FileError{k, 0, {}}; }
  static FileError remote(std::string reason) { return FileError{Kind::RemoteClosed, 0, std::move(reason)}; }
  // The error a host's reject or failed close reason stands for; a reason
  // of no known kind becomes RemoteClosed with its control characters removed.
  static FileError from_reason(std::string_view reason, std::uint64_t limit_mb);
  // The machine code for the application.
  std::string_view code() const;
  friend bool operator==(const FileError&, const FileError&) = default;
};

std::string text(const FileError& e);
VARKO_ERROR_STREAM(FileError)

}  // namespace varko::core
