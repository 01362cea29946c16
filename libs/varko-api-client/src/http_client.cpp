#include "http_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "varko/base/close_on_exec.hpp"

// GCC 12 sees Asio's coroutine frame allocator (aligned_alloc, released by the
// frame's own operator delete) as a mismatched pair when it inlines a large
// frame; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace varko::api {

using asio::ip::tcp;
using boost::system::error_code;

namespace {

HttpError io_error(const error_code& ec, HttpError inner = nullptr) {
  return std::make_shared<const tls::ChainedError>(tls::ChainedError{ec.message(), std::nullopt, std::move(inner), nullptr});
}

std::string key_of(const Target& t) { return t.host + ":" + std::to_string(t.port); }

}  // namespace

HttpError http_error(std::string message, HttpError cause) {
  return std::make_shared<const tls::ChainedError>(
      tls::ChainedError{std::move(message), std::nullopt, nullptr, std::move(cause)});
}

struct HttpClient::Connection {
  Connection(rt::Executor ex, asio::ssl::context& ctx) : stream(ex, ctx) {}
  asio::ssl::stream<tcp::socket> stream;
  // What was read of the answers, tokens included.
  boost::beast::basic_flat_buffer<WipingAllocator<char>> buffer;
};


HttpClient::HttpClient(rt::Executor ex, tls::Pinned tls, rt::ClockHandle clock, rt::Duration deadline,
                       std::size_t max_body)
    : ex_(std::move(ex)), tls_(std::move(tls)), clock_(std::move(clock)), deadline_(deadline), max_body_(max_body) {}

HttpClient::~HttpClient() {
  // Closing cancels the waits on the kept connections.
  std::map<std::string, std::vector<std::shared_ptr<Connection>>> idle;
  {
    std::lock_guard lock(pool_->mu);
    idle.swap(pool_->idle);
  }
  for (auto& [key, list] : idle) {
    for (auto& c : list) {
      error_code ignored;
      c->stream.next_layer().close(ignored);
    }
  }
}

std::size_t HttpClient::idle() const {
  std::lock_guard lock(pool_->mu);
  std::size_t n = 0;
  for (const auto& [k, v] : pool_->idle) n += v.size();
  return n;
}

std::shared_ptr<HttpClient::Connection> HttpClient::take_idle(const std::string& key) {
  for (;;) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(pool_->mu);
      auto it = pool_->idle.find(key);
      if (it == pool_->idle.end() || it->second.empty()) return nullptr;
      c = std::move(it->second.back());
      it->second.pop_back();
    }
    // Its idle wait ends as cancelled and leaves it alone.
    error_code ignored;
    c->stream.next_layer().cancel(ignored);
    // That wait may not have seen yet what is there to read (the server's
    // close): such a connection must not carry a request, which could not be
    // sent again once written.
    pollfd p{c->stream.next_layer().native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) return c;
    c->stream.next_layer().close(ignored);
  }
}

// Waits for an idle connection to turn readable. A wake-up with nothing to
// read (the socket's readiness can be reported when no byte is there) waits
// again; an end of stream, an error or unasked-for bytes close it.
void HttpClient::watch_idle(const std::shared_ptr<Pool>& pool, const std::string& key, Connection* conn) {
  conn->stream.next_layer().async_wait(
      tcp::socket::wait_read, [weak = std::weak_ptr<Pool>(pool), key, conn](const error_code& ec) {
        if (ec == asio::error::operation_aborted) return;  // taken again, or closed
        auto p = weak.lock();
        if (!p) return;
        std::shared_ptr<Connection> gone;
        {
          std::lock_guard held(p->mu);
          auto it = p->idle.find(key);
          if (it == p->idle.end()) return;
          auto found = std::find_if(it->second.begin(), it->second.end(),
                                    [conn](const std::shared_ptr<Connection>& x) { return x.get() == conn; });
          if (found == it->second.end()) return;
          if (!ec) {
            std::uint8_t byte = 0;
            const auto n = ::recv(conn->stream.next_layer().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
              watch_idle(p, key, conn);  // still idle, still in the pool: wait again
              return;
            }
          }
          gone = std::move(*found);
          it->second.erase(found);
        }
        error_code ignored;
        gone->stream.next_layer().close(ignored);
      });
}

void HttpClient::give_back(const std::string& key, std::shared_ptr<Connection> c) {
  std::lock_guard lock(pool_->mu);
  auto& list = pool_->idle[key];
  if (list.size() >= 8) return;
  // A kept connection that turns readable while idle was closed by the server
  // (or got bytes nobody asked for): it is closed at once, not left half
  // closed until the next request finds it. The wait starts under the pool's
  // lock, before anyone can take the connection.
  watch_idle(pool_, key, c.get());
  list.push_back(std::move(c));
}

rt::Task<Result<RawResponse, HttpError>> HttpClient::exchange(Target target, RawRequest request) {
  if (target.scheme != "https") {
    co_return err(http_error("esquema \"" + target.scheme + "\" no admitido: sólo https"));
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline_).count();
  auto result = co_await rt::with_timeout(*clock_, deadline_, attempt(target, request));
  if (!result) {
    co_return err(http_error("la petición no terminó en " + std::to_string(seconds) + " s"));
  }
  co_return std::move(*result);
}

rt::Task<Result<std::shared_ptr<HttpClient::Connection>, HttpError>> HttpClient::connect(const Target& target) {
  error_code ec;
  tcp::resolver resolver(ex_);
  auto endpoints = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return err(http_error("no se pudo resolver " + target.host, io_error(ec)));
  auto conn = std::make_shared<Connection>(ex_, tls_.context());
  co_await asio::async_connect(conn->stream.next_layer(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return err(http_error("conexión con " + key_of(target), io_error(ec)));
  close_on_exec(conn->stream.next_layer().native_handle());
  if (auto p = tls_.prepare(conn->stream.native_handle(), target.host); !p) {
    co_return err(http_error(tls::text(p.error())));
  }
  co_await conn->stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    HttpError inner;
    if (auto pin = tls::pin_failure(conn->stream.native_handle())) {
      inner = std::make_shared<const tls::ChainedError>(
          tls::ChainedError{"certificado no válido", std::move(pin), nullptr, nullptr});
    }
    co_return err(http_error("TLS con " + key_of(target), io_error(ec, std::move(inner))));
  }
  co_return std::move(conn);
}

rt::Task<Result<RawResponse, HttpError>> HttpClient::attempt(const Target& target, RawRequest& request) {
  const std::string key = key_of(target);
  auto conn = take_idle(key);
  for (;;) {
    const bool reused = conn != nullptr;
    if (!conn) {
      auto fresh = co_await connect(target);
      if (!fresh) co_return err(std::move(fresh).error());
      conn = std::move(*fresh);
    }
    error_code ec;
    co_await http::async_write(conn->stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A kept-alive connection the server closed meanwhile: once more on a
      // new one, since the server never saw the request.
      if (reused) {
        conn.reset();
        continue;
      }
      co_return err(http_error("envío de la petición", io_error(ec)));
    }
    // Once written, the request is never sent again: the server may have
    // acted on it even when no answer comes back.
    http::response_parser<WipedBody> parser;
    parser.body_limit(max_body_);
    co_await http::async_read(conn->stream, conn->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == http::error::body_limit) {
        co_return err(http_error("respuesta de más de " + std::to_string(max_body_) + " bytes"));
      }
      co_return err(http_error("lectura de la respuesta", io_error(ec)));
    }
    RawResponse res = parser.release();
    if (res.keep_alive()) give_back(key, std::move(conn));
    co_return res;
  }
}

}  // namespace varko::api
