// When a host session may start its video: never sooner than a short gap
// after the last start, so that a viewer switching monitors back and forth
// opens one source per gap at most; after a source that ended without
// delivering a frame, only once a back-off has passed that doubles with every
// such end in a row; and after too many of those, not until the viewer asks
// for video again (a monitor choice or a key-frame request). Keeps no clock:
// the times are arguments.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "varko/rt/clock.hpp"

namespace varko::core {

class VideoRestarts {
 public:
  static constexpr std::chrono::milliseconds kStartGap{500};
  static constexpr std::chrono::milliseconds kFirstBackoff{500};
  static constexpr std::chrono::milliseconds kMaxBackoff{8000};
  // Ends without a frame in a row that stop the retries.
  static constexpr std::uint32_t kGiveUpAfter = 6;

  // The earliest time of the next start; none once given up.
  std::optional<rt::Instant> next_start() const {
    if (given_up()) return std::nullopt;
    std::optional<rt::Instant> at = retry_at_;
    if (last_start_) at = at ? std::max(*at, *last_start_ + kStartGap) : *last_start_ + kStartGap;
    return at ? *at : rt::Instant::min();
  }

  void started(rt::Instant now) { last_start_ = now; }

  // The running video ended on its own; `delivered` says whether it gave
  // any frame, which starts the count afresh. True when this end gives up.
  bool ended(rt::Instant now, bool delivered) {
    failures_ = delivered ? 1 : failures_ + 1;
    if (given_up()) return true;
    const auto wait = kFirstBackoff * (std::int64_t{1} << std::min<std::uint32_t>(failures_ - 1, 16));
    retry_at_ = now + std::min<rt::Duration>(wait, kMaxBackoff);
    return false;
  }

  // The viewer asked for video: a video that was given up tries again now.
  void asked() {
    if (!given_up()) return;
    failures_ = 0;
    retry_at_.reset();
  }

  bool given_up() const { return failures_ >= kGiveUpAfter; }
  // Ends without a frame in a row so far.
  std::uint32_t failures() const { return failures_; }

 private:
  std::optional<rt::Instant> last_start_;
  std::optional<rt::Instant> retry_at_;
  std::uint32_t failures_ = 0;
};

}  // namespace varko::core
