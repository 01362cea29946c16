// Handshakes of the pinned configuration against a TLS server on loopback
// that presents certificates of a throw-away authority.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "varko/rt/runtime.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/tls/pinned.hpp"
#include "varko/tls/testing/pki.hpp"

namespace varko::tls {
namespace {

using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;

struct Outcome {
  bool ok = false;
  std::optional<PinMismatch> pin;
  long verify_result = 0;
};

class PinnedHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("varko-tls-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ca_file_ = dir_ / "ca.pem";
    std::ofstream(ca_file_) << ca_.cert_pem();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One handshake of a client with `pins` against a server presenting `leaf`,
  // the client asking for `host`.
  Outcome handshake(const testing::Leaf& leaf, const PinSet& pins, const std::string& host = "127.0.0.1",
                    bool server_tls12_only = false) {
    auto pinned = Pinned::with(pins, ca_file_);
    EXPECT_TRUE(pinned.ok());
    ssl::context server_ctx(ssl::context::tls_server);
    server_ctx.use_certificate_chain(boost::asio::buffer(leaf.cert_pem));
    server_ctx.use_private_key(boost::asio::buffer(leaf.key_pem), ssl::context::pem);
    if (server_tls12_only) SSL_CTX_set_max_proto_version(server_ctx.native_handle(), TLS1_2_VERSION);

    tcp::acceptor acceptor(rt_.context(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    rt::TaskGroup server(rt_.executor());
    server.spawn([](tcp::acceptor& a, ssl::context& ctx) -> rt::Task<void> {
      auto sock = co_await a.async_accept(boost::asio::use_awaitable);
      ssl::stream<tcp::socket> s(std::move(sock), ctx);
      boost::system::error_code ec;
      co_await s.async_handshake(ssl::stream_base::server, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      char byte;
      co_await s.async_read_some(boost::asio::buffer(&byte, 1), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }(acceptor, server_ctx));

    Outcome out = rt_.block_on([](rt::Runtime& r, Pinned& p, std::string h, std::uint16_t to) -> rt::Task<Outcome> {
      ssl::stream<tcp::socket> s(r.executor(), p.context());
      co_await s.next_layer().async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), to),
                                            boost::asio::use_awaitable);
      EXPECT_TRUE(p.prepare(s.native_handle(), h).ok());
      boost::system::error_code ec;
      co_await s.async_handshake(ssl::stream_base::client, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      Outcome o;
      o.ok = !ec;
      o.pin = pin_failure(s.native_handle());
      o.verify_result = SSL_get_verify_result(s.native_handle());
      co_return o;
    }(rt_, *pinned, host, port));
    server.cancel();
    rt_.block_on(server.join());
    return out;
  }

  rt::Runtime rt_{2, 1};
  testing::TestCa ca_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
};

Sha256 other_pin(std::uint8_t b) {
  Sha256 h{};
  h.fill(b);
  return h;
}

TEST_F(PinnedHandshake, AcceptsAnyOfTheThreePinsOnAValidChain) {
  auto leaf = ca_.issue();
  struct Row {
    const char* name;
    PinSet pins;
  };
  const Row rows[] = {
      {"first active", {{leaf.spki, other_pin(1)}, other_pin(2)}},
      {"second active", {{other_pin(1), leaf.spki}, other_pin(2)}},
      {"backup", {{other_pin(1), other_pin(2)}, leaf.spki}},
  };
  for (const auto& row : rows) {
    auto o = handshake(leaf, row.pins);
    EXPECT_TRUE(o.ok) << row.name;
    EXPECT_FALSE(o.pin.has_value()) << row.name;
  }
  EXPECT_TRUE(handshake(leaf, rows[0].pins, "localhost").ok);
  EXPECT_TRUE(handshake(leaf, rows[0].pins, "127.0.0.1", /*server_tls12_only=*/true).ok);
}

TEST_F(PinnedHandshake, UnpinnedKeyIsAPinFailureWithTheObservedHash) {
  auto leaf = ca_.issue();
  auto o = handshake(leaf, {{other_pin(1), other_pin(2)}, other_pin(3)}, "localhost");
  EXPECT_FALSE(o.ok);
  ASSERT_TRUE(o.pin.has_value());
  EXPECT_EQ(o.pin->host, "localhost");
  EXPECT_EQ(o.pin->spki.size(), 44u);
  EXPECT_EQ(o.pin->spki, pin_text(leaf.spki));
  EXPECT_EQ(o.verify_result, X509_V_ERR_APPLICATION_VERIFICATION);
}

TEST_F(PinnedHandshake, WebPkiFailuresComeBeforeThePins) {
  auto key = testing::new_key();
  testing::LeafOptions expired;
  expired.key = key.get();
  expired.not_before = std::chrono::hours(-48);
  expired.not_after = std::chrono::hours(-24);
  auto old = ca_.issue(expired);
  PinSet pins{{old.spki, old.spki}, old.spki};
  auto o = handshake(old, pins);
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(o.pin.has_value());
  EXPECT_EQ(o.verify_result, X509_V_ERR_CERT_HAS_EXPIRED);

  // Wrong name, unpinned key: reported as the name, not the pin.
  auto leaf = ca_.issue();
  auto wrong_name = handshake(leaf, {{other_pin(1), other_pin(1)}, other_pin(1)}, "otro.example");
  EXPECT_FALSE(wrong_name.ok);
  EXPECT_FALSE(wrong_name.pin.has_value());
  EXPECT_EQ(wrong_name.verify_result, X509_V_ERR_HOSTNAME_MISMATCH);

  // A certificate of another authority.
  testing::TestCa stranger;
  auto foreign = stranger.issue();
  auto unknown = handshake(foreign, {{foreign.spki, foreign.spki}, foreign.spki});
  EXPECT_FALSE(unknown.ok);
  EXPECT_FALSE(unknown.pin.has_value());
}

}  // namespace
}  // namespace varko::tls
