// Live figures of one session's connection for the viewer's owner, read
// without keeping the connection alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "varko/core/error.hpp"
#include "varko/rt/clock.hpp"
#include "varko/transport/session.hpp"

namespace varko::core {

struct LinkFigures {
  std::chrono::nanoseconds rtt{};
  rt::Duration since_attach{};
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  PathKind path = PathKind::Unknown;
};

class LinkProbe {
 public:
  explicit LinkProbe(rt::ClockHandle clock = rt::system_clock()) : clock_(std::move(clock)) {}
  // Keeps the first attachment while attached.
  void attach(const transport::SessionHandle& session);
  void detach();
  // None when not attached or when the connection is gone.
  std::optional<LinkFigures> read();

 private:
  rt::ClockHandle clock_;
  std::mutex mu_;
  std::weak_ptr<transport::Session> session_;
  std::optional<rt::Instant> attached_;
};

using LinkProbeHandle = std::shared_ptr<LinkProbe>;

}  // namespace varko::core
