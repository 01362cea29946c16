// The handle the rest of the system holds of the signalling service: cheap
// copies of one connection task. Operations only send on the task's command
// queue and await their own one-shot answer; requests are answered within the
// request time-out, or at once while no connection is up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "varko/rt/queue.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/rt/watch.hpp"
#include "varko/signal/client.hpp"
#include "varko/signal/task.hpp"

namespace varko::signal {

class SignalClient {
 public:
  // Starts the connection task in `owner` (which cancels it when it ends)
  // and dials at once. The caller keeps the event receiver.
  static std::pair<SignalClient, rt::Receiver<client::Event>> start(rt::TaskGroup& owner, client::Config config,
                                                                    device::DeviceKeyHandle key);

  // Another handle on the same task.
  SignalClient clone() const { return *this; }

  // Stops the task: waiting requests fail, the sessions of the connection end
  // with "disconnect", the WebSocket is closed and the event queue ends.
  void shutdown() const;
  // The next HELLO carries `token`; reconnects at once when connected,
  // waiting or parked.
  Result<void, Error> set_token(std::string_view token) const;
  // What HELLO_OK said, once connected; Timeout after `limit`.
  rt::Task<Result<client::HelloInfo, Error>> wait_connected(rt::Duration limit) const;

  rt::Task<Result<client::Reply, Error>> request(std::string t, proto::Bytes body,
                                                 std::optional<client::SessionEnd> end = std::nullopt) const;
  // A request whose positive answer is ACK.
  rt::Task<Result<void, Error>> acked(std::string t, proto::Bytes body,
                                      std::optional<client::SessionEnd> end = std::nullopt) const;
  rt::Task<Result<client::Pending, Error>> connect(Target target, std::string intent) const;
  rt::Task<Result<void, Error>> authz_result(std::string sid, bool allowed, std::string reason) const;
  rt::Task<Result<void, Error>> end(std::string sid, std::string reason) const;
  rt::Task<Result<void, Error>> alive(std::string sid, std::string path, std::uint64_t bytes) const;
  // Relays one ICE message to the session's other device (kind 0 offer,
  // 1 answer, 2 candidate); done once written.
  rt::Task<Result<void, Error>> relay(std::uint8_t kind, std::string sid, proto::Bytes data) const;

  const std::string& dev_id() const { return shared_->dev_id; }
  const ServerClock& server_clock() const { return shared_->server_clock; }
  const SignedClock& signed_clock() const { return shared_->signed_clock; }
  const std::shared_ptr<const SharedKeyRing>& ring() const { return shared_->ring; }

 private:
  struct Shared {
    Shared(rt::Sender<detail::Input> t, rt::WatchReceiver<std::optional<client::HelloInfo>> h, std::string d,
           ServerClock s, SignedClock c, std::shared_ptr<const SharedKeyRing> r, rt::ClockHandle tm)
        : tx(std::move(t)), hello(std::move(h)), dev_id(std::move(d)), server_clock(std::move(s)),
          signed_clock(std::move(c)), ring(std::move(r)), timers(std::move(tm)) {}
    // The task ends once it next waits for commands.
    ~Shared() { tx.try_send(detail::HandlesGone{}); }
    rt::Sender<detail::Input> tx;
    rt::WatchReceiver<std::optional<client::HelloInfo>> hello;
    std::string dev_id;
    ServerClock server_clock;
    SignedClock signed_clock;
    std::shared_ptr<const SharedKeyRing> ring;
    rt::ClockHandle timers;
  };
  explicit SignalClient(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

// The production dialer: WebSocket over TLS with the service's pins.
std::shared_ptr<Dialer> default_dialer();

}  // namespace varko::signal
