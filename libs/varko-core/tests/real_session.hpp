// Test support for sessions over the real transport: the two devices' keys
// and identities, the lease between them, loopback tuning, and the connector
// that sets up ICE and QUIC through a given signalling relay. Both processes
// of a two-process session build the same keys and lease from these.
#pragma once

#include <chrono>
#include <vector>

#include "../../varko-signal-client/tests/support.hpp"
#include "varko/core/host_session.hpp"
#include "varko/transport/establish.hpp"

namespace varko::core::testing {

struct RealDevices {
  device::DeviceKeyHandle viewer_key = signal::testing::device_key(0x31);
  device::DeviceKeyHandle host_key = signal::testing::device_key(0x32);
  transport::LocalIdentityHandle viewer_id = *transport::LocalIdentity::create(viewer_key);
  transport::LocalIdentityHandle host_id = *transport::LocalIdentity::create(host_key);

  // A lease for 60 s from the test's wall time, signed for nobody yet.
  proto::Lease lease(bool relay_only) const {
    namespace st = signal::testing;
    auto l = st::make_lease("s-real", viewer_key->dev_id(), host_key->dev_id(), st::kWall, st::kWall + 60);
    l.vfp = Bytes(viewer_id->fingerprint().bytes.begin(), viewer_id->fingerprint().bytes.end());
    l.hfp = Bytes(host_id->fingerprint().bytes.begin(), host_id->fingerprint().bytes.end());
    l.relay_only = relay_only;
    l.clipboard = true;
    return l;
  }
};

inline transport::TransportTuning loopback_tuning() {
  transport::TransportTuning t;
  t.local_addresses = {"127.0.0.1"};
  // A lost path shows within seconds rather than the default 30 s.
  t.quic_idle_timeout = std::chrono::milliseconds(3000);
  t.quic_keepalive = std::chrono::milliseconds(500);
  return t;
}

// ICE and QUIC for one side, the way a device sets them up from its lease.
inline Connector ice_connector(rt::Executor ex, proto::Lease lease, bool host, transport::LocalIdentityHandle id,
                               transport::SignalingHandle sig, std::vector<transport::IceServer> servers) {
  return [=]() -> rt::Task<Result<transport::SessionHandle, transport::TransportError>> {
    auto params = transport::params_from_lease(lease, host, id->fingerprint(), servers);
    if (!params) co_return err(params.error());
    co_return co_await transport::establish(ex, std::move(*params), id, sig, loopback_tuning());
  };
}

}  // namespace varko::core::testing
