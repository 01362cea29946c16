// What both session loops report while a session runs: the kind of network
// path, the bytes the connection carried, and the periodic ALIVE report that
// goes to the signalling service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "varko/core/error.hpp"
#include "varko/core/session_services.hpp"
#include "varko/transport/session.hpp"

namespace varko::core {

// No selected pair: Unknown; a relay candidate on either side: Relay; else
// Direct.
PathKind path_of(transport::Session& session);

// UDP bytes the connection received and sent since it began.
struct LinkBytes {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};
LinkBytes link_bytes(transport::Session& session);

// Works out the report of one session now and hands it to the services,
// which send it in the background.
void alive(SessionServices* services, const std::string& sid, transport::Session& session);

}  // namespace varko::core
