// What a session task needs of its lease guard and of the signalling router:
// when the lease closes and why, whether video may still go out, how to end
// it; and the service's signals for one running session. The signalling
// client's guard implements SessionLease; ManualLease is one fed by hand (a
// headless host with a fixed lease, tests).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "varko/proto/lease.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/watch.hpp"

namespace varko::core {

// Why a lease guard closed.
struct Verdict {
  enum class Kind : std::uint8_t {
    Expired,     // the lease ran out without a renewal
    AbsExpired,  // the session's absolute end was reached
    Closed,      // ended with a reason: the service's end, "disconnect", "local"
  };
  Kind kind = Kind::Closed;
  std::string reason;  // Closed
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

class SessionLease {
 public:
  virtual ~SessionLease() = default;
  // Completes once the guard has closed, with its verdict.
  virtual rt::Task<Verdict> closed() = 0;
  // Whether the session may go on now (open and within its deadlines).
  virtual bool may_continue() = 0;
  // Closes the guard with the reason; the first close wins.
  virtual void end(std::string_view reason) = 0;
};

using SessionLeaseHandle = std::shared_ptr<SessionLease>;

// A lease guard closed by hand.
class ManualLease final : public SessionLease {
 public:
  ManualLease() : watch_(rt::watch<std::optional<Verdict>>(std::nullopt)) {}

  rt::Task<Verdict> closed() override;
  bool may_continue() override;
  void end(std::string_view reason) override { close(Verdict{Verdict::Kind::Closed, std::string(reason)}); }

  // The first close wins; later ones change nothing.
  void close(Verdict v);
  void expire() { close(Verdict{Verdict::Kind::Expired, {}}); }
  void reach_absolute_end() { close(Verdict{Verdict::Kind::AbsExpired, {}}); }
  std::optional<Verdict> verdict() const;

 private:
  mutable std::mutex mu_;
  std::optional<Verdict> verdict_;
  rt::Watch<std::optional<Verdict>> watch_;
};

// The service's signals for one running session, from the router.
namespace signal_msg {
struct Renew {  // a renewed, verified lease
  proto::Lease lease;
};
struct Warn {  // the session ends in this many seconds
  std::uint64_t ends_in_s = 0;
};
struct End {  // the service ended the session; the guard closes next
  std::string reason;
};
struct LeaseRejected {  // a renewal failed verification
  std::string error;
};
struct RelayError {  // the service refused a relayed message
  std::string code;
};
}  // namespace signal_msg

using SessionSignal = std::variant<signal_msg::Renew, signal_msg::Warn, signal_msg::End, signal_msg::LeaseRejected,
                                   signal_msg::RelayError>;

}  // namespace varko::core
