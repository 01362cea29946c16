// The signalling exchange without I/O: the state of the connection task that
// outlives connections (nonce pool, request ids, back-off, clocks, the event
// queue) and the state machine of one connection (HELLO, keep-alive, requests
// and their replies, relays, unsolicited frames, time-outs). Each input takes
// the current monotonic time and returns the frames to write, in order, and
// the end of the connection when it must end. The driver (task.cpp) owns the
// WebSocket and the timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varko/device/device_key.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/watch.hpp"
#include "varko/signal/client.hpp"
#include "varko/signal/transport.hpp"

namespace varko::signal {

// Service nonces not yet used, oldest first: at most 32, each usable for 540 s.
class NoncePool {
 public:
  static constexpr std::size_t kMax = 32;
  static constexpr rt::Duration kLife = std::chrono::seconds(540);

  // An empty nonce is ignored; beyond 32 the oldest goes.
  void push(std::string nonce, rt::Instant arrival);
  // Drops the stale entries from the oldest end, then takes the newest; the
  // empty text when none is left.
  std::string take(rt::Instant now);
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<std::pair<std::string, rt::Instant>> entries_;
};

// One counter per client, kept across connections: 1, 2, ... and after the
// largest value 1 again; never 0.
class RequestIds {
 public:
  explicit RequestIds(std::uint64_t last = 0) : last_(last) {}
  std::uint64_t next() {
    last_ = last_ == UINT64_MAX ? 1 : last_ + 1;
    return last_;
  }

 private:
  std::uint64_t last_;
};

// The ping interval of HELLO_OK's ping_s: 30 s for 0, otherwise 5 to 300 s.
rt::Duration ping_interval(std::uint64_t ping_s);

// How one connection ended.
struct Outcome {
  enum class Kind : std::uint8_t { Shutdown, Reconnect, Lost, Rejected, Replaced };
  Kind kind = Kind::Lost;
  std::string reason;           // Lost
  rt::Duration least{};         // Lost: least delay before the next attempt
  ServerError error;            // Rejected

  static Outcome of(Kind k) { return Outcome{k, {}, {}, {}}; }
  static Outcome lost(std::string reason, rt::Duration least = {}) {
    return Outcome{Kind::Lost, std::move(reason), least, {}};
  }
};

// The state of the connection task that outlives its connections.
struct TaskCore {
  TaskCore(client::Config cfg, device::DeviceKeyHandle device_key, ServerClock server, GuardRuntime guard_rt,
           rt::Sender<client::Event> event_tx, rt::WatchSender<std::optional<client::HelloInfo>> hello_tx);

  client::Config config;
  device::DeviceKeyHandle key;
  ServerClock server_clock;
  LeaseVerifier verifier;
  GuardRuntime guards;
  NoncePool nonces;
  RequestIds ids;
  rt::Sender<client::Event> events;
  rt::WatchSender<std::optional<client::HelloInfo>> hello;

  // One client frame: signed ones carry a proof over `t` and `body` with the
  // newest pooled nonce and the server clock's time.
  Result<proto::Bytes, Error> frame(std::string_view t, proto::ByteView body, std::uint64_t id, bool sign,
                                    rt::Instant now);
  void emit(client::Event e) { events.try_send(std::move(e)); }
};

// What the task does after a connection (or an attempt) ended.
struct AfterEnd {
  bool end_task = false;
  std::optional<rt::Duration> delay;  // none: wait for a command only (parked)
};

// Reports the end and plans the wait; `r` is the back-off's random value.
AfterEnd after_end(TaskCore& core, const Outcome& outcome, std::uint64_t r);

// A command while no connection is up.
struct IdleStep {
  enum class Kind : std::uint8_t { Stay, Reconnect, End };
  Kind kind = Kind::Stay;
};
IdleStep idle_command(TaskCore& core, client::Cmd cmd);

// One frame to write; `done` is answered once it is written.
struct Write {
  proto::Bytes frame;
  std::optional<client::DoneSender> done;
};

struct Step {
  std::vector<Write> writes;
  std::optional<Outcome> end;
};

struct HelloStep {
  enum class Kind : std::uint8_t { Wait, Resend, Connected, End };
  Kind kind = Kind::Wait;
  proto::Bytes frame;  // Resend
  Outcome outcome;     // End
};

// One connection, from right after the dial to its end.
class Connection {
 public:
  Connection(TaskCore& core, rt::Instant now) : core_(core), last_rx_(now) {}

  // The HELLO frame of the next attempt; its error's text ends the attempt.
  Result<proto::Bytes, Error> hello(rt::Instant now);
  HelloStep on_hello_message(const WsMessage& m, rt::Instant now);
  // After HELLO_OK: the ping interval.
  rt::Duration ping() const { return ping_; }

  Step on_message(const WsMessage& m, rt::Instant now);
  Step on_command(client::Cmd cmd, rt::Instant now);
  Step on_ping_tick(rt::Instant now);
  Step on_housekeeping(rt::Instant now);
  // The connection ended: waiting requests are answered ConnectionLost and
  // its sessions end with "disconnect".
  void finish();

  std::size_t pending() const { return pending_.size(); }
  std::size_t relays() const { return relays_.size(); }
  std::size_t sessions() const { return sessions_.size(); }

 private:
  struct Pend {
    std::optional<client::ReplySender> reply;
    std::string t;
    proto::Bytes body;
    std::optional<client::SessionEnd> end;
    rt::Instant sent;
    bool retried = false;
  };
  struct Sess {
    std::optional<LeaseGuard> guard;  // host sessions only
  };

  std::optional<ServerFrame> accept(const proto::Bytes& bytes, rt::Instant now);
  void dispatch(ServerFrame f, rt::Instant now, Step& step);
  void reply(Pend p, std::uint64_t id, ServerFrame f, rt::Instant now, Step& step);
  void unsolicited(ServerFrame f, rt::Instant now, Step& step);
  void send_pending(Pend p, rt::Instant now, Step& step);
  template <class T>
  void fire(std::string_view t, const T& record, rt::Instant now, Step& step);
  static void answer(Pend& p, Result<client::Reply, Error> r);

  TaskCore& core_;
  rt::Instant last_rx_;
  std::uint64_t hello_id_ = 0;
  int hello_attempt_ = -1;
  rt::Duration ping_ = std::chrono::seconds(30);
  std::map<std::uint64_t, Pend> pending_;
  std::map<std::uint64_t, std::pair<std::string, rt::Instant>> relays_;
  std::map<std::string, Sess> sessions_;
  std::optional<std::pair<std::uint64_t, rt::Instant>> ping_out_;
};

}  // namespace varko::signal
