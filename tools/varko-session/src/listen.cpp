#include "varko/sidecar/listen.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "varko/base/close_on_exec.hpp"
#include "varko/base/encoding.hpp"

namespace varko::sidecar {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Socket>
class SocketFlujo final : public Flujo, public std::enable_shared_from_this<SocketFlujo<Socket>> {
 public:
  explicit SocketFlujo(Socket s) : socket_(std::move(s)) {}

  rt::Task<Result<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> buf) override {
    auto op = [this, buf]() -> rt::Task<Result<std::size_t, std::error_code>> {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
      if (ec == asio::error::eof) co_return std::size_t{0};
      if (ec) co_return err(std::error_code(ec));
      co_return n;
    };
    rt::Executor ex = socket_.get_executor();
    auto task = op();
    co_return co_await run_on(std::move(ex), std::move(task));
  }

  rt::Task<Result<void, std::error_code>> write_all(std::span<const std::uint8_t> buf) override {
    auto op = [this, buf]() -> rt::Task<Result<void, std::error_code>> {
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(buf.data(), buf.size()), kTuple);
      (void)n;
      if (ec) co_return err(std::error_code(ec));
      co_return Result<void, std::error_code>{};
    };
    rt::Executor ex = socket_.get_executor();
    auto task = op();
    co_return co_await run_on(std::move(ex), std::move(task));
  }

  void close() override {
    // May come from any thread; the socket is only touched on its strand.
    asio::post(socket_.get_executor(), [this, keep = this->shared_from_this()] {
      boost::system::error_code ignored;
      socket_.shutdown(Socket::shutdown_both, ignored);
      socket_.close(ignored);
    });
  }

  void limit_send_buffer(int bytes) override {
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::send_buffer_size(bytes), ignored);
  }

  Socket& socket() { return socket_; }

 private:
  Socket socket_;
};

template <class Socket>
FlujoPtr wrap(Socket s) {
  return std::make_shared<SocketFlujo<Socket>>(std::move(s));
}

// The secret line, or an error once kSecretWait has passed: the connection
// is then closed, which ends the read. Runs on a strand.
rt::Task<Result<SecretBytes, std::error_code>> secret_within(FlujoPtr flujo, rt::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto watchdog = [](FlujoPtr f, rt::Clock& c) -> rt::Task<void> {
    co_await c.sleep_for(kSecretWait);
    f->close();
  };
  auto read = rt::detail::optional_of(leer_secreto(*flujo));
  auto dog = watchdog(flujo, clock);
  auto first = co_await (std::move(read) || std::move(dog));
  if (first.index() == 0) co_return std::move(*std::get<0>(first));
  co_return err(std::make_error_code(std::errc::timed_out));
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

FlujoPtr make_flujo(asio::local::stream_protocol::socket socket) { return wrap(std::move(socket)); }
FlujoPtr make_flujo(asio::ip::tcp::socket socket) { return wrap(std::move(socket)); }

struct Escucha::Impl {
  explicit Impl(rt::Executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<rt::Executor> strand;
  std::optional<asio::local::stream_protocol::acceptor> unix_acceptor;
  std::optional<asio::ip::tcp::acceptor> tcp_acceptor;
  SecretBytes secret;
  rt::ClockHandle clock;
};

Escucha::Escucha(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Escucha::Escucha(Escucha&&) noexcept = default;
Escucha& Escucha::operator=(Escucha&&) noexcept = default;
Escucha::~Escucha() = default;

Result<Escucha, SessionError> Escucha::bind(rt::Executor ex, const std::filesystem::path& path) {
  const std::string name = path.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
    return err(SessionError::socket(name, errno_text(errno)));
  }
  auto impl = std::make_shared<Impl>(ex);
  boost::system::error_code ec;
  if (name.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return err(SessionError::socket(name, errno_text(ENAMETOOLONG)));
  }
  asio::local::stream_protocol::acceptor acceptor(impl->strand);
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(name), ec);
  if (ec) return err(SessionError::socket(name, ec.message()));
  // Only this user may connect: the file's mode is set before anyone can
  // reach the socket, and each connection's user is checked on accept too.
  if (::chmod(path.c_str(), 0600) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return err(SessionError::socket(name, errno_text(e)));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(SessionError::socket(name, ec.message()));
  impl->unix_acceptor.emplace(std::move(acceptor));
  return Escucha(std::move(impl));
}

Result<Escucha, SessionError> Escucha::bind_tcp(rt::Executor ex, const SecretBytes& secret, rt::ClockHandle clock) {
  auto impl = std::make_shared<Impl>(ex);
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acceptor(impl->strand);
  const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(SessionError::io(ec.message()));
  impl->tcp_acceptor.emplace(std::move(acceptor));
  impl->secret = secret.clone();
  impl->clock = std::move(clock);
  return Escucha(std::move(impl));
}

bool Escucha::is_tcp() const { return impl_->tcp_acceptor.has_value(); }

std::optional<std::uint16_t> Escucha::puerto() const {
  if (!impl_->tcp_acceptor) return std::nullopt;
  boost::system::error_code ec;
  auto ep = impl_->tcp_acceptor->local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep.port();
}

void Escucha::close() {
  asio::dispatch(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    if (impl->unix_acceptor) impl->unix_acceptor->close(ignored);
    if (impl->tcp_acceptor) impl->tcp_acceptor->close(ignored);
  });
}

rt::Task<Result<FlujoPtr, std::error_code>> Escucha::aceptar() {
  Impl& impl = *impl_;
  if (impl.unix_acceptor) {
    for (;;) {
      auto accept = [&impl]() -> rt::Task<std::tuple<boost::system::error_code, asio::local::stream_protocol::socket>> {
        rt::Executor ex = asio::make_strand(impl.strand.get_inner_executor());
        auto accepted = co_await impl.unix_acceptor->async_accept(ex, kTuple);
        co_return accepted;
      };
      rt::Executor strand = impl.strand;
      auto task = accept();
      auto [ec, socket] = co_await run_on(std::move(strand), std::move(task));
      if (ec) co_return err(std::error_code(ec));
      close_on_exec(socket.native_handle());
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) ||
          cred.uid != ::geteuid()) {
        spdlog::warn("conexión local de otro usuario: descartada uid={}", cred.uid);
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      co_return make_flujo(std::move(socket));
    }
  }
  for (;;) {
    auto accept = [&impl]() -> rt::Task<std::tuple<boost::system::error_code, asio::ip::tcp::socket>> {
      rt::Executor ex = asio::make_strand(impl.strand.get_inner_executor());
      auto accepted = co_await impl.tcp_acceptor->async_accept(ex, kTuple);
      co_return accepted;
    };
    rt::Executor strand = impl.strand;
    auto task = accept();
    auto [ec, socket] = co_await run_on(std::move(strand), std::move(task));
    if (ec) co_return err(std::error_code(ec));
    close_on_exec(socket.native_handle());
    FlujoPtr flujo = make_flujo(std::move(socket));
    auto attempt = secret_within(flujo, *impl.clock);
    rt::Executor secret_strand = impl.strand;
    auto line = co_await run_on(std::move(secret_strand), std::move(attempt));
    if (line.ok() && iguales(line->bytes(), impl.secret.bytes())) {
      auto* tcp = static_cast<SocketFlujo<asio::ip::tcp::socket>*>(flujo.get());
      boost::system::error_code ignored;
      tcp->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
      co_return flujo;
    }
    spdlog::warn("conexión local sin el secreto de la app: descartada");
    flujo->close();
  }
}

std::string listen_line(std::optional<std::uint16_t> control, std::optional<std::uint16_t> video) {
  auto port = [](std::optional<std::uint16_t> p) { return p ? fmt::format("{}", *p) : std::string("null"); };
  return fmt::format(R"({{"listen":{{"control":{},"video":{}}}}})", port(control), port(video));
}

rt::Task<Result<SecretBytes, std::error_code>> leer_secreto(Flujo& stream) {
  SecretBytes line;
  std::uint8_t byte = 0;
  for (;;) {
    auto n = co_await stream.read_some(std::span<std::uint8_t>(&byte, 1));
    if (!n) co_return err(n.error());
    if (*n == 0) co_return err(std::make_error_code(std::errc::connection_aborted));
    if (byte == '\n') break;
    if (line.size() >= kMaxSecretBytes) co_return err(std::make_error_code(std::errc::illegal_byte_sequence));
    line.append(std::span<const std::uint8_t>(&byte, 1));
  }
  if (!line.empty() && line.bytes().back() == '\r') {
    SecretBytes trimmed(line.bytes().first(line.size() - 1));
    line = std::move(trimmed);
  }
  if (!is_utf8(line.view())) co_return err(std::make_error_code(std::errc::illegal_byte_sequence));
  co_return line;
}

bool iguales(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return constant_time_equal(a, b); }

}  // namespace varko::sidecar
