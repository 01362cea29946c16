#include "varko/sidecar/line_reader.hpp"

#include <algorithm>
#include <cstring>

#include "varko/base/encoding.hpp"
#include "varko/base/secret.hpp"

namespace varko::sidecar {

namespace {
constexpr std::size_t kBufferBytes = 8192;
}

LineReader::LineReader(FlujoPtr stream, std::size_t max_line)
    : stream_(std::move(stream)), max_line_(max_line), buf_(kBufferBytes) {}

LineReader::~LineReader() {
  wipe(buf_.data(), buf_.size());
  wipe(line_.data(), line_.size());
}

rt::Task<LineResult> LineReader::next() {
  for (;;) {
    if (pos_ == end_) {
      auto n = co_await stream_->read_some(std::span<std::uint8_t>(buf_.data(), buf_.size()));
      if (!n) co_return LineError{n.error()};
      if (*n == 0) {
        // A last line without its LF still counts as a line.
        if (!line_.empty() && !skipping_) {
          std::string last = std::move(line_);
          line_.clear();
          if (!is_utf8(last)) co_return LineError{std::make_error_code(std::errc::illegal_byte_sequence)};
          co_return last;
        }
        co_return LineEnd{};
      }
      pos_ = 0;
      end_ = *n;
    }
    const auto* begin = buf_.data() + pos_;
    const auto* stop = buf_.data() + end_;
    const auto* lf = std::find(begin, stop, std::uint8_t{'\n'});
    const std::size_t take = static_cast<std::size_t>(lf - begin);
    if (skipping_) {
      pos_ += take;
      if (lf == stop) continue;
      ++pos_;
      skipping_ = false;
      continue;
    }
    if (line_.size() + take > max_line_) {
      // Bounded: what was kept of the line is dropped and wiped (it may hold
      // a password), the rest is skipped up to its LF.
      wipe(line_.data(), line_.size());
      line_.clear();
      line_.shrink_to_fit();
      pos_ += take;
      if (lf == stop) {
        skipping_ = true;
      } else {
        ++pos_;
      }
      co_return LineTooLong{};
    }
    line_.append(reinterpret_cast<const char*>(begin), take);
    pos_ += take;
    if (lf == stop) continue;
    ++pos_;
    std::string out = std::move(line_);
    line_.clear();
    if (!out.empty() && out.back() == '\r') out.pop_back();
    if (!is_utf8(out)) co_return LineError{std::make_error_code(std::errc::illegal_byte_sequence)};
    co_return out;
  }
}

}  // namespace varko::sidecar
