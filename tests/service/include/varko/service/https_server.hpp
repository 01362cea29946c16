// The stand-in service's HTTPS front: an HTTP/1.1 server (Boost.Beast over
// Asio's OpenSSL stream) on 127.0.0.1 and a free port, with a certificate
// authority and a server certificate of its own made at start.
//
// Handlers are registered per method and path (the request target up to its
// first "?"), or for every method under a path prefix, which a request whose
// path has no handler of its own reaches (the longest prefix wins). WebSocket upgrades are handed, with the TLS stream and the
// upgrade request, to the handler registered for their path, so that the
// signalling half of the stand-in serves on the same port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http.hpp>

#include "varko/rt/runtime.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/tls/pinned.hpp"
#include "varko/tls/testing/pki.hpp"

namespace varko::service {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

using Handler = std::function<rt::Task<Response>(const Request&)>;
using UpgradeHandler = std::function<rt::Task<void>(TlsStream, Request)>;

// A handler's answer with status 0 closes the connection unanswered. One
// with the header kCloseAfter (which is not sent) is written, and then the
// connection closes although the answer keeps it alive: what a server that
// drops idle connections does.
inline constexpr std::string_view kCloseAfter = "Varko-Cerrar-Tras";

// The largest request body the server reads.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;

// The path of a request target: everything before the first "?".
std::string_view target_path(std::string_view target);

// An answer with a JSON body (the text as given).
Response json_response(http::status status, std::string body);

class HttpsServer {
 public:
  struct Options {
    // The certificate the server presents; by default one for 127.0.0.1 and
    // localhost from the server's own authority.
    std::optional<tls::testing::Leaf> leaf;
  };

  // Binds 127.0.0.1 on a free port and starts accepting on `ex`.
  static std::unique_ptr<HttpsServer> start(rt::Executor ex, Options options);
  static std::unique_ptr<HttpsServer> start(rt::Executor ex) { return start(std::move(ex), Options{}); }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  // Cancels the accept loop and every connection without waiting for them;
  // owners call stop() first, so that no handler outlives what it uses.
  ~HttpsServer();

  void route(http::verb method, std::string path, Handler handler);
  // Takes every request, whatever its method, whose path begins with `prefix`
  // and that no exact route takes.
  void route_prefix(std::string prefix, Handler handler);
  void upgrade(std::string path, UpgradeHandler handler);
  // What answers a request no route takes: 404 {"error":"not_found"} unless set.
  void fallback(Handler handler);

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string origin() const;
  const tls::testing::TestCa& ca() const { return ca_; }
  const tls::testing::Leaf& leaf() const { return leaf_; }
  // Presents another certificate to the connections accepted from now on.
  void set_leaf(tls::testing::Leaf leaf);
  // Connections open right now, and requests answered since start.
  std::size_t open_connections() const { return shared_->open.load(); }
  std::size_t requests() const { return shared_->requests.load(); }
  // Ends the accept loop and the connections, and waits until they are gone.
  rt::Task<void> stop();

 private:
  struct Shared {
    std::mutex mu;
    std::map<std::pair<http::verb, std::string>, Handler> routes;
    std::map<std::string, Handler> prefixes;
    std::map<std::string, UpgradeHandler> upgrades;
    Handler fallback;
    std::shared_ptr<asio::ssl::context> ctx;
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> requests{0};
  };
  HttpsServer(rt::Executor ex, tls::testing::TestCa ca, tls::testing::Leaf leaf);
  static rt::Task<void> accept_loop(std::shared_ptr<Shared> shared, asio::ip::tcp::acceptor acceptor,
                                    rt::TaskGroup& group);
  static rt::Task<void> serve(std::shared_ptr<Shared> shared, asio::ip::tcp::socket socket);
  static std::shared_ptr<asio::ssl::context> make_context(const tls::testing::Leaf& leaf);

  tls::testing::TestCa ca_;
  tls::testing::Leaf leaf_;
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  rt::TaskGroup group_;
};

}  // namespace varko::service
