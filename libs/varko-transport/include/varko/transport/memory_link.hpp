// Two DatagramPaths joined in memory, with optional loss, reordering, delay
// and a rate limit, standing in for an ICE connection in tests and benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "varko/rt/clock.hpp"
#include "varko/transport/datagram_path.hpp"

namespace varko::transport {

struct LinkConditions {
  double loss = 0.0;                                // probability that a datagram is dropped
  double reorder = 0.0;                             // probability that a datagram is held back behind the next
  std::chrono::microseconds delay{0};               // one-way delay, on the link's clock
  // Bytes per second each direction carries at most (0: no limit): datagrams
  // leave one after the other at this rate, then take `delay` to arrive.
  std::uint64_t rate = 0;
  std::size_t capacity = 8192;                      // datagrams queued or in flight per direction; more are dropped
  std::uint64_t seed = 1;                           // drives loss and reordering reproducibly
};

class MemoryLink {
 public:
  // The two ends; what one sends the other receives.
  static std::pair<DatagramPathHandle, DatagramPathHandle> pair(LinkConditions conditions = {},
                                                               rt::ClockHandle clock = rt::system_clock());
};

}  // namespace varko::transport
