#include "varko/service/https_server.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

// GCC 12 sees Asio's coroutine frame allocator (aligned_alloc, released by the
// frame's own operator delete) as a mismatched pair when it inlines a large
// frame; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace varko::service {

using asio::ip::tcp;
using boost::system::error_code;

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

Response json_response(http::status status, std::string body) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

std::unique_ptr<HttpsServer> HttpsServer::start(rt::Executor ex, Options options) {
  tls::testing::TestCa ca;
  auto leaf = options.leaf ? std::move(*options.leaf) : ca.issue();
  std::unique_ptr<HttpsServer> server(new HttpsServer(ex, std::move(ca), std::move(leaf)));
  server->shared_->ctx = make_context(server->leaf_);
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  server->port_ = acceptor.local_endpoint().port();
  server->group_.spawn(accept_loop(server->shared_, std::move(acceptor), server->group_));
  return server;
}

HttpsServer::HttpsServer(rt::Executor ex, tls::testing::TestCa ca, tls::testing::Leaf leaf)
    : ca_(std::move(ca)), leaf_(std::move(leaf)), shared_(std::make_shared<Shared>()), group_(std::move(ex)) {}

HttpsServer::~HttpsServer() { group_.cancel(); }

std::shared_ptr<asio::ssl::context> HttpsServer::make_context(const tls::testing::Leaf& leaf) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->use_certificate_chain(asio::buffer(leaf.cert_pem));
  ctx->use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
  return ctx;
}

void HttpsServer::set_leaf(tls::testing::Leaf leaf) {
  auto ctx = make_context(leaf);
  std::lock_guard lock(shared_->mu);
  leaf_ = std::move(leaf);
  shared_->ctx = std::move(ctx);
}

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsServer::route(http::verb method, std::string path, Handler handler) {
  std::lock_guard lock(shared_->mu);
  shared_->routes[{method, std::move(path)}] = std::move(handler);
}

void HttpsServer::route_prefix(std::string prefix, Handler handler) {
  std::lock_guard lock(shared_->mu);
  shared_->prefixes[std::move(prefix)] = std::move(handler);
}

void HttpsServer::upgrade(std::string path, UpgradeHandler handler) {
  std::lock_guard lock(shared_->mu);
  shared_->upgrades[std::move(path)] = std::move(handler);
}

void HttpsServer::fallback(Handler handler) {
  std::lock_guard lock(shared_->mu);
  shared_->fallback = std::move(handler);
}

rt::Task<void> HttpsServer::stop() {
  group_.cancel();
  co_await group_.join();
}

rt::Task<void> HttpsServer::accept_loop(std::shared_ptr<Shared> shared, tcp::acceptor acceptor,
                                        rt::TaskGroup& group) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    group.spawn(serve(shared, std::move(socket)));
  }
}

rt::Task<void> HttpsServer::serve(std::shared_ptr<Shared> shared, tcp::socket socket) {
  struct Count {
    std::atomic<std::size_t>& n;
    explicit Count(std::atomic<std::size_t>& c) : n(c) { ++n; }
    ~Count() { --n; }
  } count(shared->open);

  std::shared_ptr<asio::ssl::context> ctx;
  {
    std::lock_guard lock(shared->mu);
    ctx = shared->ctx;
  }
  TlsStream stream(std::move(socket), *ctx);
  error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    Request req = parser.release();
    std::string path(target_path(req.target()));
    if (boost::beast::websocket::is_upgrade(req)) {
      UpgradeHandler up;
      {
        std::lock_guard lock(shared->mu);
        auto it = shared->upgrades.find(path);
        if (it != shared->upgrades.end()) up = it->second;
      }
      if (up) {
        co_await up(std::move(stream), std::move(req));
        co_return;
      }
    }
    Handler handler;
    {
      std::lock_guard lock(shared->mu);
      auto it = shared->routes.find({req.method(), path});
      if (it != shared->routes.end()) {
        handler = it->second;
      } else {
        std::size_t longest = 0;
        for (const auto& [prefix, h] : shared->prefixes) {
          if (path.starts_with(prefix) && prefix.size() >= longest) {
            longest = prefix.size();
            handler = h;
          }
        }
        if (!handler) handler = shared->fallback;
      }
    }
    Response res;
    if (handler) {
      res = co_await handler(req);
    } else {
      res = json_response(http::status::not_found, R"({"error":"not_found"})");
    }
    ++shared->requests;
    if (res.result_int() == 0) break;
    const bool close_after = res.find(kCloseAfter) != res.end();
    res.erase(kCloseAfter);
    res.version(req.version());
    bool keep = req.keep_alive() && res.keep_alive();
    res.keep_alive(keep);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep || close_after) break;
  }
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace varko::service
