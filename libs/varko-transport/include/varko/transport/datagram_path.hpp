// The lower side of a peer connection's QUIC: a path that carries whole
// datagrams between the two devices. The ICE connection implements it in
// production; MemoryLink (memory_link.hpp) implements it in memory for tests
// and benchmarks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"
#include "varko/transport/error.hpp"

namespace varko::transport {

// Counts changes of the path under a connection, so that the host's QUIC sees
// its client move to a new address after each change once it is armed.
class PathEpoch {
 public:
  static constexpr std::uint32_t kUnarmed = 0xFFFFFFFFu;

  // Remembers the current epoch as the base, once; later calls do nothing.
  void arm();
  // One more change of the selected path (wrapping).
  void changed() { epoch_.fetch_add(1, std::memory_order_seq_cst); }
  bool armed() const { return base_.load(std::memory_order_acquire) < 65536; }
  // The source port that received datagrams report: 1 while unarmed, else
  // ((epoch - base) mod 65536) + 1, where 65536 becomes 1; never 0.
  std::uint16_t source_port() const;

 private:
  std::atomic<std::uint32_t> base_{kUnarmed};
  std::atomic<std::uint16_t> epoch_{0};
};

// Candidate kinds of a selected pair: 0 host, 1 server-reflexive,
// 2 peer-reflexive, 3 relay, 4 other.
struct PathKinds {
  std::uint8_t local = 4;
  std::uint8_t remote = 4;
  friend bool operator==(const PathKinds&, const PathKinds&) = default;
};

class DatagramPath {
 public:
  virtual ~DatagramPath() = default;

  // Hands one datagram to the path without waiting; an error means the path
  // did not take it now (the caller may try again).
  virtual Result<void, TransportError> send(ByteView datagram) = 0;

  // Hands the datagrams to the path in order, in one call where the path can;
  // returns how many of the first it took. The caller may try the rest again.
  virtual std::size_t send_batch(std::span<const ByteView> datagrams) {
    std::size_t n = 0;
    while (n < datagrams.size() && send(datagrams[n])) ++n;
    return n;
  }

  // Receives the next datagram into `buffer` (a longer one is truncated) and
  // returns its length; an error once the path is closed or failed.
  virtual boost::asio::awaitable<Result<std::size_t, TransportError>> receive(std::span<std::uint8_t> buffer) = 0;

  // A datagram that has already arrived, as its own bytes (at most `limit`
  // of them), without waiting; none when none is waiting. A path that cannot
  // tell without waiting always returns none, and receive() still works.
  virtual std::optional<Bytes> try_take(std::size_t limit) {
    (void)limit;
    return std::nullopt;
  }
  // As try_take, for up to out.size() datagrams in order, into `out` (whose
  // memory a path may reuse); returns how many it took.
  virtual std::size_t try_take_many(std::span<Bytes> out, std::size_t limit) {
    std::size_t n = 0;
    while (n < out.size()) {
      auto d = try_take(limit);
      if (!d) break;
      out[n++] = std::move(*d);
    }
    return n;
  }

  // Ends the path; pending and later receives fail.
  virtual void close() = 0;

  // The path's change counter, shared with whoever reports path changes.
  virtual std::shared_ptr<PathEpoch> epoch() const = 0;

  // The kinds of the currently selected pair; none while there is none.
  virtual std::optional<PathKinds> selected() const = 0;
};

using DatagramPathHandle = std::shared_ptr<DatagramPath>;

}  // namespace varko::transport
