// The connection under the signalling client: a WebSocket that carries one
// binary message per frame, opened by a Dialer. The connection task reads it
// from one reader and writes it from the task itself, both on the task's own
// strand; the production dialer speaks WebSocket over TLS, tests use an
// in-memory pair.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "varko/base/result.hpp"
#include "varko/proto/canonical.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/signal/error.hpp"

namespace varko::signal {

// The largest message and frame either side may send.
inline constexpr std::size_t kMaxMessage = 1024 * 1024;

// One thing read from the WebSocket.
struct WsMessage {
  enum class Kind : std::uint8_t {
    Binary,  // data
    Text,    // ignored
    Close,   // text: the close frame's reason, empty without one
    End,     // the stream ended
    Error,   // text: the error's display text
  };
  Kind kind = Kind::End;
  proto::Bytes data;
  std::string text;

  bool ends() const { return kind == Kind::Close || kind == Kind::End || kind == Kind::Error; }
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The next message; after Close, End or Error nothing more is read.
  virtual rt::Task<WsMessage> read() = 0;
  // Sends one binary message; Transport with the error's text on failure.
  virtual rt::Task<Result<void, Error>> write(proto::Bytes message) = 0;
  // Sends a close message; errors are ignored.
  virtual rt::Task<void> close() = 0;
  // Stops a read in progress and any later one (it yields End).
  virtual void abort() = 0;
};

// A parsed service address: wss://host[:port][/path][?query].
struct WsUrl {
  std::string host;  // IPv6 literals without the brackets
  std::uint16_t port = 443;
  std::string target = "/";  // path and query
};

// BadUrl for anything that is not a plain wss:// URL with a host;
// InsecureUrl for ws://.
Result<WsUrl, Error> parse_url(std::string_view url);

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens the connection to `url`: TCP, TLS, WebSocket handshake.
  virtual rt::Task<Result<std::shared_ptr<WsConnection>, Error>> dial(WsUrl url) = 0;
};

}  // namespace varko::signal
