// The datagram socket that QUIC is given: it decouples the QUIC driver from
// the datagram path with two bounded queues (4096 datagrams each way) and two
// pump tasks, so that sending never waits. Received datagrams report the
// placeholder source 192.0.2.1 with the port of the path epoch, so that the
// host's QUIC sees a path change as its client moving.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "varko/base/encoding.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/transport/datagram_path.hpp"

namespace varko::transport {

inline constexpr std::size_t kSocketQueueCapacity = 4096;
inline constexpr std::size_t kReceiveBufferSize = 2048;

struct ReceivedDatagram {
  Bytes data;
  std::uint16_t source_port = 1;
};

// Counters of the outgoing pump, for tests and statistics.
struct SendCounters {
  std::uint64_t attempts = 0;  // calls to the path's send
  std::uint64_t lost = 0;      // datagrams given up
};

class DatagramSocket {
 public:
  // Starts both pumps on `ex`. `epoch` is the session's path epoch on the host
  // and none on the viewer (which always reports port 1).
  static std::shared_ptr<DatagramSocket> create(rt::Executor ex, DatagramPathHandle path,
                                           std::shared_ptr<PathEpoch> epoch,
                                           rt::ClockHandle clock = rt::system_clock());
  ~DatagramSocket();

  // Copies the datagram into the outgoing queue; a full or closed queue drops
  // it. Never waits.
  void try_send(ByteView datagram);
  // Hands the datagrams to the path in one call when nothing sent before
  // still waits in the queue or in the outgoing pump, so that order holds;
  // what the path does not take (or everything, otherwise) is queued as by
  // try_send. Never waits. The caller does not call this or try_send from two
  // threads at once.
  void send_now(std::span<const ByteView> datagrams);

  // The next received datagram; none once the path has ended.
  boost::asio::awaitable<std::optional<ReceivedDatagram>> receive();
  // A datagram already queued, without waiting.
  std::optional<ReceivedDatagram> try_receive();
  // Whether received datagrams wait to be taken.
  bool input_waiting() const { return in_.size() > 0; }
  // Gives a received datagram's buffer back for the next ones to arrive in.
  void recycle(Bytes buffer);

  SendCounters counters() const;
  // Closes both queues: the outgoing pump sends what is queued, ends the
  // path and ends; the incoming pump ends with the path. The destructor does
  // the same; the pumps outlive the socket only for that.
  void close();
  std::size_t running_pumps() const;

  struct Shared;  // what the pumps share with the socket

 private:
  DatagramSocket(std::shared_ptr<Shared> shared, std::shared_ptr<PathEpoch> epoch, rt::Sender<Bytes> out,
            rt::Receiver<Bytes> in);
  std::uint16_t source_port() const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<PathEpoch> epoch_;
  rt::Sender<Bytes> out_;
  rt::Receiver<Bytes> in_;
};

}  // namespace varko::transport
