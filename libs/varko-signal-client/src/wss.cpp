#include "varko/signal/wss.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "varko/base/close_on_exec.hpp"
#include "varko/signal/signal_client.hpp"

// GCC 12 sees Asio's coroutine frame allocator (aligned_alloc, released by the
// frame's own operator delete) as a mismatched pair when it inlines a large
// frame; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace varko::signal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using Stream = websocket::stream<asio::ssl::stream<tcp::socket>>;

Error transport(const error_code& ec) { return Error::with_text(Error::Kind::Transport, ec.message()); }

class WssConnection final : public WsConnection {
 public:
  explicit WssConnection(std::unique_ptr<Stream> ws) : ws_(std::move(ws)) {}

  rt::Task<WsMessage> read() override {
    if (aborted_) co_return WsMessage{WsMessage::Kind::End, {}, {}};
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
      const auto& reason = ws_->reason().reason;
      co_return WsMessage{WsMessage::Kind::Close, {}, std::string(reason.data(), reason.size())};
    }
    if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated ||
        aborted_) {
      co_return WsMessage{WsMessage::Kind::End, {}, {}};
    }
    if (ec) co_return WsMessage{WsMessage::Kind::Error, {}, text(transport(ec))};
    auto data = buffer.data();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    if (!ws_->got_binary()) co_return WsMessage{WsMessage::Kind::Text, {}, {}};
    co_return WsMessage{WsMessage::Kind::Binary, proto::Bytes(p, p + data.size()), {}};
  }

  rt::Task<Result<void, Error>> write(proto::Bytes message) override {
    error_code ec;
    ws_->binary(true);
    co_await ws_->async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
    // HELLO carries the access token.
    wipe(message.data(), message.size());
    if (ec) co_return err(transport(ec));
    co_return Result<void, Error>{};
  }

  rt::Task<void> close() override {
    if (aborted_ || !ws_->is_open()) co_return;
    error_code ec;
    co_await ws_->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }

  void abort() override {
    aborted_ = true;
    error_code ec;
    beast::get_lowest_layer(*ws_).close(ec);
  }

 private:
  std::unique_ptr<Stream> ws_;
  bool aborted_ = false;
};

class WssDialer final : public Dialer {
 public:
  explicit WssDialer(tls::Pinned tls) : tls_(std::move(tls)) {}

  rt::Task<Result<std::shared_ptr<WsConnection>, Error>> dial(WsUrl url) override {
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return err(transport(ec));

    auto ws = std::make_unique<Stream>(ex, tls_.context());
    auto& socket = beast::get_lowest_layer(*ws);
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return err(transport(ec));
    close_on_exec(socket.native_handle());
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) co_return err(transport(ec));

    SSL* ssl = ws->next_layer().native_handle();
    if (auto prepared = tls_.prepare(ssl, url.host); !prepared) {
      co_return err(Error::of(Error::Kind::BadUrl));
    }
    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (auto pin = tls::pin_failure(ssl)) co_return err(Error::with_text(Error::Kind::Pin, text(*pin)));
      co_return err(transport(ec));
    }

    ws->read_message_max(kMaxMessage);
    ws->auto_fragment(false);
    ws->binary(true);
    const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    const std::string authority = url.port == 443 ? host : host + ":" + std::to_string(url.port);
    co_await ws->async_handshake(authority, url.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return err(transport(ec));
    co_return std::shared_ptr<WsConnection>(std::make_shared<WssConnection>(std::move(ws)));
  }

 private:
  tls::Pinned tls_;
};

// A client without a usable TLS configuration cannot connect; every attempt
// says why.
class BrokenDialer final : public Dialer {
 public:
  explicit BrokenDialer(std::string why) : why_(std::move(why)) {}
  rt::Task<Result<std::shared_ptr<WsConnection>, Error>> dial(WsUrl) override {
    co_return err(Error::with_text(Error::Kind::Transport, why_));
  }

 private:
  std::string why_;
};

}  // namespace

std::shared_ptr<Dialer> wss_dialer(tls::Pinned tls) { return std::make_shared<WssDialer>(std::move(tls)); }

std::shared_ptr<Dialer> default_dialer() {
  auto pinned = tls::Pinned::production();
  if (!pinned) return std::make_shared<BrokenDialer>(text(pinned.error()));
  return wss_dialer(std::move(*pinned));
}

}  // namespace varko::signal
