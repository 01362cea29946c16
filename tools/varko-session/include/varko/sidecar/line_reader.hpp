// The reader of the app's command lines on the control connection.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "varko/rt/runtime.hpp"
#include "varko/sidecar/listen.hpp"

namespace varko::sidecar {

// The longest command line taken. The longest legitimate lines carry a
// clipboard text of up to 1 MiB, which escaping can make six times longer;
// this leaves room for that and for API request bodies.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

struct LineTooLong {};
struct LineEnd {};           // the app closed its side
struct LineError {           // a read error, or bytes that are not UTF-8
  std::error_code code;
};
using LineResult = std::variant<std::string, LineTooLong, LineEnd, LineError>;

class LineReader {
 public:
  explicit LineReader(FlujoPtr stream, std::size_t max_line = kMaxLineBytes);
  // Lines may carry passwords: what is left in the buffers is wiped.
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its LF (and one CR before it). A line longer than
  // the bound is reported once as LineTooLong as soon as the bound is passed;
  // its remaining bytes are skipped without being kept.
  rt::Task<LineResult> next();

 private:
  FlujoPtr stream_;
  std::size_t max_line_;
  std::vector<std::uint8_t> buf_;  // bytes read but not consumed: [pos_, end_)
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::string line_;
  bool skipping_ = false;
};

}  // namespace varko::sidecar
