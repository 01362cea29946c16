// The signalling client's lease guard as the session tasks see it.
#pragma once

#include "varko/core/session_lease.hpp"
#include "varko/signal/lease_guard.hpp"

namespace varko::core {

class GuardedLease final : public SessionLease {
 public:
  explicit GuardedLease(signal::LeaseGuard guard) : guard_(std::move(guard)) {}

  rt::Task<Verdict> closed() override;
  bool may_continue() override { return guard_.may_continue(); }
  void end(std::string_view reason) override { guard_.end(reason); }

  const signal::LeaseGuard& guard() const { return guard_; }

 private:
  signal::LeaseGuard guard_;
};

}  // namespace varko::core
