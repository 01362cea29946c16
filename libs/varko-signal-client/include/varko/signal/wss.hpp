// The WebSocket over TLS to the signalling service (Boost.Beast over Asio's
// OpenSSL stream), with the service's pinned TLS configuration: wss:// only,
// binary messages of at most 1 MiB, on the calling task's executor.
#pragma once

#include <memory>

#include "varko/signal/transport.hpp"
#include "varko/tls/pinned.hpp"

namespace varko::signal {

// Dials with `tls`: TCP to the resolved addresses in turn (no-delay on), the
// TLS handshake with the URL's host as server name, then the WebSocket
// handshake. A handshake refused on the pins is Pin; every other failure is
// Transport with the library's message.
std::shared_ptr<Dialer> wss_dialer(tls::Pinned tls);

}  // namespace varko::signal
