// An established peer connection: one QUIC connection over one datagram path,
// authenticated by both device keys. The engine opens and accepts streams by
// channel (a one-byte label written first by the opener), sends and receives
// datagrams tagged with a kind byte, waits for the end and closes.
//
// Roles: the viewer is the QUIC client and the only opener of the control,
// input and clipboard streams; the host is the QUIC server and accepts one
// connection per session. File streams may be opened by either side.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/transport/datagram_path.hpp"
#include "varko/transport/error.hpp"
#include "varko/transport/identity.hpp"
#include "varko/transport/quic.hpp"

namespace varko::transport {

class QuicConnection;
class DatagramSocket;

// The channel of a reliable stream, carried as its first byte.
enum class StreamChannel : std::uint8_t { Control = 0, Input = 1, Clipboard = 2, File = 3 };

// The kind of an unreliable datagram, carried as its first byte.
enum class DatagramChannel : std::uint8_t { Video = 16, Reserved17 = 17, Reserved18 = 18 };

struct CloseReason {
  enum class Kind : std::uint8_t {
    Normal,       // the peer closed with code 0
    Application,  // the peer closed with another application code
    Local,        // this side closed
    Lost,         // anything else, with the QUIC layer's text
  };
  Kind kind = Kind::Lost;
  std::uint64_t code = 0;  // Application
  std::string text;        // Lost
  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

// The parameters of one transport session, taken from the lease.
struct SessionParams {
  std::string sid;        // never empty
  Fingerprint peer_fp;    // the lease's hfp on the viewer, vfp on the host
  bool is_host = false;
  bool relay_only = false;
};

namespace detail {
struct StreamRef;
struct SessionTimes;
}

// The sending half of a stream.
class SendHalf {
 public:
  SendHalf() = default;
  explicit SendHalf(std::shared_ptr<detail::StreamRef> ref) : ref_(std::move(ref)) {}
  // Queues all bytes; waits while too much is unacknowledged.
  rt::Task<Result<void, TransportError>> write(ByteView data);
  // Ends the stream after the queued bytes.
  rt::Task<Result<void, TransportError>> finish();
  // Ends both directions abruptly with an application code.
  void reset(std::uint64_t code);

 private:
  std::shared_ptr<detail::StreamRef> ref_;
};

// The receiving half of a stream.
class RecvHalf {
 public:
  RecvHalf() = default;
  explicit RecvHalf(std::shared_ptr<detail::StreamRef> ref) : ref_(std::move(ref)) {}
  // Up to out.size() bytes; 0 at the end of the stream.
  rt::Task<Result<std::size_t, TransportError>> read(std::span<std::uint8_t> out);
  // Exactly out.size() bytes; Read when the stream ends first.
  rt::Task<Result<void, TransportError>> read_exact(std::span<std::uint8_t> out);

 private:
  std::shared_ptr<detail::StreamRef> ref_;
};

// One bidirectional stream of a channel; whoever holds it owns both halves.
struct ChannelStream {
  SendHalf send;
  RecvHalf recv;
};

struct SessionDatagram {
  DatagramChannel channel = DatagramChannel::Video;
  Bytes bytes;  // the whole datagram, kind byte included
  ByteView payload() const { return ByteView(bytes).subspan(1); }
};

class Session {
 public:
  // The QUIC half of a set-up over an established path: handshake with the
  // pinned peer, then the proof exchange on the first stream, which becomes
  // the control stream. The caller bounds it with kEstablishLimit together
  // with the ICE half.
  static rt::Task<Result<std::shared_ptr<Session>, TransportError>> connect(
      rt::Executor ex, DatagramPathHandle path, LocalIdentityHandle identity, SessionParams params,
      QuicTuning tuning, rt::ClockHandle clock = rt::system_clock());

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The control stream left by the proof exchange; only the first call gets it.
  std::optional<ChannelStream> take_control();

  rt::Task<Result<ChannelStream, TransportError>> open(StreamChannel channel);
  rt::Task<Result<std::pair<StreamChannel, ChannelStream>, TransportError>> accept();

  // Sends kind byte + payload as one datagram; never waits.
  Result<void, TransportError> send_datagram(DatagramChannel channel, ByteView payload);
  rt::Task<Result<SessionDatagram, TransportError>> recv_datagram();
  // The largest payload now; none when the peer takes no datagrams.
  std::optional<std::size_t> max_datagram_payload();

  std::chrono::nanoseconds rtt();
  std::optional<PathKinds> path();
  // The QUIC connection's figures now: round-trip time, congestion window and
  // events, lost packets, UDP bytes sent and received since it began, and the
  // free space of the datagram send buffer.
  ConnectionStats stats();

  // Closes the connection with code 1 and the text; returns Violation.
  TransportError violation(std::string_view reason);
  rt::Task<CloseReason> closed();
  // The same, or none when `limit` passed first.
  rt::Task<std::optional<CloseReason>> closed_within(rt::Duration limit);
  // Closes gracefully (code 0), waits at most 1 s for the close to go out,
  // then ends the path.
  static rt::Task<void> close(std::shared_ptr<Session> session);

  bool is_host() const { return is_host_; }
  // How long the set-up took: from its start to the ICE connection (zero for
  // a session set up over another path), the QUIC handshake with the proof
  // exchange, and the whole set-up.
  rt::Duration ice_time() const { return ice_time_; }
  rt::Duration quic_time() const { return quic_time_; }
  rt::Duration total_time() const { return total_time_; }

  struct Established;
  explicit Session(Established est);
  // Internal: the channel set and the stream acceptor.
  struct Channels;
  struct Acceptor;

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<DatagramSocket> socket_;
  DatagramPathHandle path_;
  rt::ClockHandle clock_;
  bool is_host_ = false;
  rt::Duration ice_time_{};
  rt::Duration quic_time_{};
  rt::Duration total_time_{};
  std::mutex mu_;  // over control_ and acceptor_
  std::optional<ChannelStream> control_;
  // Channels opened or accepted, shared with the tasks that read the labels
  // of accepted streams.
  std::shared_ptr<Channels> channels_;
  // The task that accepts the peer's streams and the one task per stream
  // that reads its label; started by the first accept().
  std::shared_ptr<Acceptor> acceptor_;
  rt::Executor ex_;

  friend struct detail::SessionTimes;
};

using SessionHandle = std::shared_ptr<Session>;

}  // namespace varko::transport
