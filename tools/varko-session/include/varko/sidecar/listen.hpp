// How the app reaches the sidecar: unix-domain sockets at paths the app
// chooses (only connections of the sidecar's own user are taken), or TCP on
// 127.0.0.1 where every connection first sends the app's secret as a line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/sidecar/error.hpp"

namespace varko::sidecar {

namespace asio = boost::asio;

// Runs `task` on `ex` (a strand, say) and resumes the caller on its own
// executor with the result; the result needs no default constructor.
template <class T>
rt::Task<T> run_on(rt::Executor ex, rt::Task<T> task) {
  auto r = co_await asio::co_spawn(ex, rt::detail::optional_of(std::move(task)), asio::use_awaitable);
  co_return std::move(*r);
}

// An accepted app connection, whatever its transport. One read and one write
// may be under way at the same time (from two tasks); each runs on the
// connection's own strand.
class Flujo {
 public:
  virtual ~Flujo() = default;
  // Some bytes, or 0 at the end of the stream.
  virtual rt::Task<Result<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> buf) = 0;
  // The whole buffer, or an error (the connection is then unusable).
  virtual rt::Task<Result<void, std::error_code>> write_all(std::span<const std::uint8_t> buf) = 0;
  // Closes both directions; pending operations end with an error.
  virtual void close() = 0;
};

using FlujoPtr = std::shared_ptr<Flujo>;

// Makes a Flujo of a connected socket (unix or TCP).
FlujoPtr make_flujo(asio::local::stream_protocol::socket socket);
FlujoPtr make_flujo(asio::ip::tcp::socket socket);

// How long a TCP connection has to present the secret line.
inline constexpr std::chrono::seconds kSecretWait{5};

// A listening socket. Accepts one connection at a time.
class Escucha {
 public:
  // Unix-domain listener at `path`: whatever file is there is removed first;
  // the socket file is made 0600 before it listens.
  static Result<Escucha, SessionError> bind(rt::Executor ex, const std::filesystem::path& path);
  // TCP listener on 127.0.0.1, port chosen by the system; each connection
  // must send `secret` as its first line, within kSecretWait on `clock`.
  static Result<Escucha, SessionError> bind_tcp(rt::Executor ex, const SecretBytes& secret, rt::ClockHandle clock);

  Escucha(Escucha&&) noexcept;
  Escucha& operator=(Escucha&&) noexcept;
  ~Escucha();

  bool is_tcp() const;
  // The TCP listener's port; none for unix or when it cannot be read.
  std::optional<std::uint16_t> puerto() const;
  // Waits for the next acceptable connection. Connections of another user
  // (unix) and connections without the secret (TCP) are closed and logged,
  // and waiting goes on. Errors of accept itself are returned.
  rt::Task<Result<FlujoPtr, std::error_code>> aceptar();
  // Stops accepting; a pending aceptar ends with an error.
  void close();

 private:
  struct Impl;
  explicit Escucha(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The listen line of TCP mode, without its line end:
// {"listen":{"control":PORT,"video":PORT-or-null}}.
std::string listen_line(std::optional<std::uint16_t> control, std::optional<std::uint16_t> video);

// Reads the secret line byte by byte, never past its line feed: at most 256
// bytes before it, one CR before the LF dropped, valid UTF-8.
rt::Task<Result<SecretBytes, std::error_code>> leer_secreto(Flujo& stream);

// Equality in time that depends only on the lengths.
bool iguales(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace varko::sidecar
