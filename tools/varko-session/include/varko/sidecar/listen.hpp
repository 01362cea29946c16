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

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
//
// The caller's cancellation is not handed on to `task`: Asio 1.81 delivers
// it to the other executor after the spawned task may have ended, and then
// touches freed memory. Whoever needs such a wait to end closes the socket or
// queue it waits on.
//
// GCC 12 may destroy a temporary of a full-expression that holds a co_await
// twice. Throughout the sidecar, arguments of an awaited call are named
// objects handed over with std::move, and an awaited result that owns memory
// is first held in a named variable.
namespace detail {
inline auto uncancellable() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }
}  // namespace detail

template <class T>
rt::Task<T> run_on(rt::Executor ex, rt::Task<T> task) {
  auto wrapped = rt::detail::optional_of(std::move(task));
  auto r = co_await asio::co_spawn(ex, std::move(wrapped), detail::uncancellable());
  co_return std::move(*r);
}

// Runs `f` on the blocking pool `pool` and resumes the caller with its
// result, which needs no default constructor.
namespace detail {
template <class R, class F>
rt::Task<std::optional<R>> call_job(std::shared_ptr<F> job) {
  co_return std::optional<R>((*job)());
}
template <class R, class F>
rt::Task<R> run_job(rt::Executor pool, std::shared_ptr<F> job) {
  auto task = call_job<R, F>(std::move(job));
  auto r = co_await asio::co_spawn(pool, std::move(task), uncancellable());
  co_return std::move(*r);
}
}  // namespace detail

template <class F>
rt::Task<std::invoke_result_t<F>> blocking_call(rt::Executor pool, F f) {
  return detail::run_job<std::invoke_result_t<F>>(std::move(pool), std::make_shared<F>(std::move(f)));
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
  // Bounds the bytes written but not yet read by the peer; before the
  // connection is in use.
  virtual void limit_send_buffer(int bytes) = 0;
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
  explicit Escucha(std::shared_ptr<Impl> impl);
  // Shared with the jobs that close() posts to the listener's strand.
  std::shared_ptr<Impl> impl_;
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
