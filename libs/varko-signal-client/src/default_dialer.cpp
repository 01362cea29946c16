#include "varko/signal/signal_client.hpp"

namespace varko::signal {
namespace {

// Until the pinned TLS configuration of the service is available, a client
// without its own dialer cannot connect; every attempt says so.
class NoTlsDialer final : public Dialer {
 public:
  rt::Task<Result<std::shared_ptr<WsConnection>, Error>> dial(WsUrl) override {
    co_return err(Error::with_text(Error::Kind::Transport, "sin configuración TLS del servicio"));
  }
};

}  // namespace

std::shared_ptr<Dialer> default_dialer() { return std::make_shared<NoTlsDialer>(); }

}  // namespace varko::signal
