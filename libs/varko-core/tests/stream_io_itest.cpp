// Stream readers over a real QUIC stream on the in-memory link: what arrives
// as messages, failures and ends, for raw bytes the peer writes.
#include <gtest/gtest.h>

#include "varko/core/stream_io.hpp"
#include "varko/device/software_key.hpp"
#include "varko/peer/frame.hpp"
#include "varko/transport/memory_link.hpp"

namespace varko::core {
namespace {

using namespace std::chrono_literals;
using InputRead = Read<peer::InputMsg>;

transport::LocalIdentityHandle make_identity() {
  auto key = device::SoftwareKey::generate();
  return *transport::LocalIdentity::create(std::make_shared<device::SoftwareKey>(std::move(key).value()));
}

Bytes frame_of(const peer::InputMsg& m) { return *peer::encode_frame(m); }

struct Case {
  const char* name;
  std::vector<Bytes> writes;  // each written separately, then the stream is finished
  std::vector<std::string> want;  // "msg", "failed: <text>", "ended"
};

TEST(StreamReader, TurnsBytesIntoEvents) {
  rt::Runtime rt(4, 1);
  auto viewer_id = make_identity();
  auto host_id = make_identity();
  const Bytes text_a = frame_of(peer::Text{"a"});
  const Bytes text_b = frame_of(peer::Text{"b"});
  Bytes both = text_a;
  both.insert(both.end(), text_b.begin(), text_b.end());
  const Bytes head(text_a.begin(), text_a.begin() + 3);
  const Bytes tail(text_a.begin() + 3, text_a.end());
  const Case cases[] = {
      {"two frames in one write", {both}, {"msg a", "msg b", "ended"}},
      {"a frame split over writes", {head, tail}, {"msg a", "ended"}},
      {"an empty frame stops the reader", {Bytes{0, 0, 0, 0}, text_a}, {"failed: trama vacía"}},
      {"a length over the family's limit fails at once", {Bytes{0, 0, 4, 1}},
       {"failed: mensaje de 1025 bytes, máximo 1024"}},
      {"finished in the middle of a frame", {head}, {"ended"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = transport::MemoryLink::pair();
    auto ex = rt.executor();
    // Named references, not a structured binding: clang 14 cannot capture one.
    auto sessions = rt.block_on(rt::both(
        transport::Session::connect(ex, a, viewer_id, {"s", host_id->fingerprint(), false, false}, {}),
        transport::Session::connect(ex, b, host_id, {"s", viewer_id->fingerprint(), true, false}, {})));
    auto& v = sessions.first;
    auto& h = sessions.second;
    ASSERT_TRUE(v.ok() && h.ok());
    auto events = rt.block_on([&]() -> rt::Task<std::vector<std::string>> {
      auto opened = co_await (*v)->open(transport::StreamChannel::Input);
      auto accepted = co_await (*h)->accept();
      std::vector<std::string> got;
      if (!opened || !accepted) co_return got;
      for (const auto& w : c.writes) (void)co_await opened->send.write(w);
      (void)co_await opened->send.finish();
      auto [tx, rx] = rt::unbounded<InputRead>();
      co_await read_stream<peer::InputMsg>(std::move(accepted->second.recv), std::move(tx),
                                           [](InputRead r) { return r; });
      while (auto e = rx.try_receive()) {
        if (auto* m = std::get_if<ReadMessage<peer::InputMsg>>(&*e)) {
          got.push_back("msg " + std::get<peer::Text>(m->msg).s);
        } else if (auto* f = std::get_if<ReadFailed>(&*e)) {
          got.push_back("failed: " + f->text);
        } else {
          got.push_back("ended");
        }
      }
      co_return got;
    }());
    EXPECT_EQ(events, c.want);
    rt.block_on(transport::Session::close(*v));
    rt.block_on(transport::Session::close(*h));
  }
}

}  // namespace
}  // namespace varko::core
