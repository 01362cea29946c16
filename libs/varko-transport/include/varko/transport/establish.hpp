// Setting up one transport session: the parameters taken from the lease, then
// ICE (ice_connection.hpp) and QUIC with the proof exchange (session.hpp)
// under one time limit.
#pragma once

#include <memory>
#include <vector>

#include "varko/base/result.hpp"
#include "varko/proto/lease.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/transport/error.hpp"
#include "varko/transport/ice_setup.hpp"
#include "varko/transport/ice_shared.hpp"
#include "varko/transport/identity.hpp"
#include "varko/transport/session.hpp"
#include "varko/transport/signaling.hpp"

namespace varko::transport {

struct EstablishParams {
  SessionParams session;
  std::vector<IceServer> ice;  // the servers the signalling service sent with the session
};

// The session's parameters from a verified lease, for this side. The server
// list is taken over in every case. Checks, in order: this side's
// fingerprint field is 32 bytes and is this device's, the session id is not
// empty, the peer's fingerprint field is 32 bytes.
Result<EstablishParams, TransportError> params_from_lease(const proto::Lease& lease, bool is_host,
                                                          const Fingerprint& own, std::vector<IceServer> ice);

// The whole set-up: ICE through the signalling relay, then QUIC over the ICE
// path with the host as server and the viewer as client, the pinned peer
// certificate and the proof exchange. The ICE and QUIC phases share one
// limit, `tuning.ice_failed_timeout`. On failure, and when the caller drops
// or cancels it, everything it started is stopped: the bridges, the
// signalling loop, the agent and the QUIC endpoint.
rt::Task<Result<SessionHandle, TransportError>> establish(rt::Executor ex, EstablishParams params,
                                                          LocalIdentityHandle identity, SignalingHandle signaling,
                                                          TransportTuning tuning,
                                                          rt::ClockHandle clock = rt::system_clock(),
                                                          IceTimings timings = {});

}  // namespace varko::transport
