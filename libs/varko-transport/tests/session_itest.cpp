// Viewer and host sessions over the in-memory link: real device keys, real
// certificates, the real QUIC handshake and proof exchange.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../src/quic_connection.hpp"
#include "varko/device/software_key.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/transport/memory_link.hpp"
#include "varko/transport/session.hpp"
#include "local_identity.hpp"
#include "release.hpp"
#include "varko/rt/task_group.hpp"

namespace varko::transport {
namespace {

using namespace std::chrono_literals;
using K = TransportError::Kind;

using testing::make_identity;

using Connected = Result<SessionHandle, TransportError>;

class SessionTest : public ::testing::Test {
 protected:
  rt::Runtime rt{4, 1};
  LocalIdentityHandle viewer_id = make_identity();
  LocalIdentityHandle host_id = make_identity();

  SessionParams params(bool host) const {
    return SessionParams{"s-1", host ? viewer_id->fingerprint() : host_id->fingerprint(), host, false};
  }

  // Both sides of one set-up, each bounded like a real one.
  std::pair<Connected, Connected> connect(SessionParams viewer, SessionParams host, LinkConditions link = {},
                                          QuicTuning tuning = {}) {
    auto [a, b] = MemoryLink::pair(link);
    auto ex = rt.executor();
    auto one = [ex, tuning](DatagramPathHandle path, LocalIdentityHandle id, SessionParams p) -> rt::Task<Connected> {
      auto clock = rt::system_clock();
      auto r = co_await rt::with_timeout(*clock, kEstablishLimit,
                                         Session::connect(ex, std::move(path), std::move(id), std::move(p), tuning));
      if (!r) co_return err(TransportError::of(K::Timeout, "establecer la sesión"));
      co_return std::move(*r);
    };
    return rt.block_on(rt::both(one(a, viewer_id, viewer), one(b, host_id, host)));
  }

  std::pair<SessionHandle, SessionHandle> established(LinkConditions link = {}, QuicTuning tuning = {}) {
    auto [v, h] = connect(params(false), params(true), link, tuning);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : text(v.error()));
    EXPECT_TRUE(h.ok()) << (h.ok() ? "" : text(h.error()));
    if (!v.ok() || !h.ok()) return {};
    return {*v, *h};
  }

  template <class T>
  T run(rt::Task<T> task) {
    return rt.block_on(std::move(task));
  }
};

rt::Task<Result<Bytes, TransportError>> read_all(RecvHalf recv) {
  Bytes out;
  std::array<std::uint8_t, 65536> buf{};
  for (;;) {
    auto n = co_await recv.read(buf);
    if (!n) co_return err(std::move(n).error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

rt::Task<Result<void, TransportError>> write_all(SendHalf send, Bytes data) {
  VARKO_CO_TRY_VOID(co_await send.write(data));
  co_return co_await send.finish();
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 31 + seed);
  return b;
}

TEST_F(SessionTest, ChannelsCarryBytesBothWaysWithTheirLabels) {
  auto [viewer, host] = established();
  ASSERT_TRUE(viewer && host);
  auto vc = viewer->take_control();
  auto hc = host->take_control();
  ASSERT_TRUE(vc && hc);
  EXPECT_FALSE(viewer->take_control()) << "the control stream is taken once";

  // Control, then one stream of each channel the viewer opens, and a file
  // stream the host opens; each carries a different payload each way.
  struct Row {
    StreamChannel channel;
    bool host_opens;
    std::size_t size;
  } rows[] = {{StreamChannel::Input, false, 100},
              {StreamChannel::Clipboard, false, 70000},
              {StreamChannel::File, false, 3 * 1024 * 1024},
              {StreamChannel::File, true, 5000}};

  auto exchange = [](ChannelStream mine, ChannelStream theirs, Bytes a, Bytes b) -> rt::Task<bool> {
    auto [writes, reads] = co_await rt::both(rt::both(write_all(mine.send, a), write_all(theirs.send, b)),
                                             rt::both(read_all(theirs.recv), read_all(mine.recv)));
    co_return writes.first.ok() && writes.second.ok() && reads.first.ok() && reads.second.ok() &&
        *reads.first == a && *reads.second == b;
  };
  EXPECT_TRUE(run(exchange(std::move(*vc), std::move(*hc), pattern(10, 1), pattern(20, 2)))) << "control";

  for (const auto& row : rows) {
    SessionHandle opener = row.host_opens ? host : viewer;
    SessionHandle acceptor = row.host_opens ? viewer : host;
    auto opened = run(opener->open(row.channel));
    ASSERT_TRUE(opened.ok()) << int(row.channel);
    // The label goes out with the first bytes; the peer sees the stream then.
    auto test = [&]() -> rt::Task<bool> {
      auto [written, accepted] = co_await rt::both(write_all(opened->send, pattern(row.size, 3)), acceptor->accept());
      if (!written.ok() || !accepted.ok() || accepted->first != row.channel) co_return false;
      auto [back_written, reads] = co_await rt::both(write_all(accepted->second.send, pattern(row.size / 2, 4)),
                                                     rt::both(read_all(accepted->second.recv), read_all(opened->recv)));
      auto& [got, back] = reads;
      co_return back_written.ok() && got.ok() && back.ok() && *got == pattern(row.size, 3) &&
          *back == pattern(row.size / 2, 4);
    };
    EXPECT_TRUE(run(test())) << "channel " << int(row.channel) << (row.host_opens ? " from the host" : "");
  }

  // Refused before anything goes out.
  struct Refusal {
    SessionHandle side;
    StreamChannel channel;
    const char* text;
  } refusals[] = {
      {viewer, StreamChannel::Input, "parámetros de sesión inválidos: canal ya abierto"},
      {viewer, StreamChannel::Control, "parámetros de sesión inválidos: este papel no abre ese canal"},
      {host, StreamChannel::Clipboard, "parámetros de sesión inválidos: este papel no abre ese canal"},
  };
  for (const auto& r : refusals) {
    auto opened = run(r.side->open(r.channel));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(text(opened.error()), r.text);
  }
  run(Session::close(viewer));
  EXPECT_EQ(run(host->closed()).kind, CloseReason::Kind::Normal);
}

TEST_F(SessionTest, DatagramsArriveWithTheirKinds) {
  auto [viewer, host] = established();
  ASSERT_TRUE(viewer && host);
  auto limit = host->max_datagram_payload();
  ASSERT_TRUE(limit.has_value());
  EXPECT_GE(*limit, 1100u);
  const std::array kinds{DatagramChannel::Video, DatagramChannel::Reserved17, DatagramChannel::Reserved18};
  for (auto kind : kinds) {
    const Bytes payload = pattern(kind == DatagramChannel::Reserved17 ? 0 : *limit, std::uint8_t(kind));
    ASSERT_TRUE(host->send_datagram(kind, payload).ok());
    auto got = run(viewer->recv_datagram());
    ASSERT_TRUE(got.ok()) << text(got.error());
    EXPECT_EQ(got->channel, kind);
    EXPECT_TRUE(std::equal(got->payload().begin(), got->payload().end(), payload.begin(), payload.end()));
  }
  // Larger than any path can carry (path MTU discovery may raise the limit
  // meanwhile, but never past the largest packet).
  auto too_big = host->send_datagram(DatagramChannel::Video, pattern(1500, 0));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind, K::Datagram);
}

TEST_F(SessionTest, CountsTheUdpBytesOfItsConnection) {
  auto [viewer, host] = established();
  ASSERT_TRUE(viewer && host);
  EXPECT_GT(viewer->quic_time(), rt::Duration::zero());
  EXPECT_EQ(viewer->ice_time(), rt::Duration::zero()) << "no ICE under an in-memory link";
  EXPECT_EQ(viewer->total_time(), viewer->quic_time());

  const auto before_v = viewer->stats();
  const auto before_h = host->stats();
  EXPECT_GT(before_v.udp_bytes_sent, 1200u) << "the padded client Initial at least";
  EXPECT_GT(before_v.udp_bytes_received, 0u);
  EXPECT_GT(before_v.cwnd, 0u);
  EXPECT_GT(before_v.rtt, std::chrono::nanoseconds::zero());
  EXPECT_EQ(before_v.datagram_send_free, 1048576u);

  // 200 KB from the viewer: at least that many more bytes leave the viewer and
  // reach the host; the host sends only acknowledgements back.
  auto control = viewer->take_control();
  auto host_control = host->take_control();
  ASSERT_TRUE(control && host_control);
  constexpr std::size_t kBytes = 200000;
  auto send = [&]() -> rt::Task<bool> {
    std::vector<std::uint8_t> got(kBytes);
    auto [w, r] = co_await rt::both(control->send.write(pattern(kBytes, 9)), host_control->recv.read_exact(got));
    co_return w.ok() && r.ok();
  };
  ASSERT_TRUE(run(send()));
  const auto after_v = viewer->stats();
  const auto after_h = host->stats();
  EXPECT_GE(after_v.udp_bytes_sent - before_v.udp_bytes_sent, kBytes);
  EXPECT_GE(after_h.udp_bytes_received - before_h.udp_bytes_received, kBytes);
  EXPECT_LT(after_h.udp_bytes_sent - before_h.udp_bytes_sent, kBytes / 4);
  EXPECT_EQ(after_v.lost_packets, 0u) << "the in-memory link loses nothing";
  run(Session::close(viewer));
}

TEST_F(SessionTest, ControlPassesQueuedVideo) {
  // The host queues far more video than the congestion window lets out,
  // then writes one control message: the viewer gets it long before the
  // video queue has drained. A delay on the link keeps the queue full.
  LinkConditions link;
  link.delay = std::chrono::milliseconds(10);
  auto [viewer, host] = established(link);
  ASSERT_TRUE(viewer && host);
  auto viewer_control = viewer->take_control();
  auto host_control = host->take_control();
  ASSERT_TRUE(viewer_control && host_control);
  const std::size_t payload = 1100;
  const int datagrams = 800;  // about 880 KB, within both datagram buffers
  for (int i = 0; i < datagrams; ++i) ASSERT_TRUE(host->send_datagram(DatagramChannel::Video, pattern(payload, 1)).ok());
  // What waits in the host's queue now, and what is on the way already.
  const auto host_stats = host->stats();
  const std::size_t queued = 1048576 - host_stats.datagram_send_free;
  const auto at_write = viewer->stats().udp_bytes_received;
  auto exchange = [&]() -> rt::Task<bool> {
    const Bytes hello{'h', 'o', 'l', 'a'};
    if (!(co_await host_control->send.write(hello)).ok()) co_return false;
    std::array<std::uint8_t, 4> got{};
    co_return (co_await viewer_control->recv.read_exact(got)).ok();
  };
  ASSERT_TRUE(run(exchange()));
  // Had the message waited for the queue, all of it would have come first.
  const auto since = viewer->stats().udp_bytes_received - at_write;
  EXPECT_LT(since, host_stats.bytes_in_flight + queued / 2 + 16384)
      << "queued " << queued << ", in flight " << host_stats.bytes_in_flight;
}

TEST_F(SessionTest, CloseCodesArriveAsTheirReasons) {
  // Code 2 ("proof") is seen by the peer of a failed proof exchange, below.
  struct Row {
    const char* name;
    bool violation;
    CloseReason peer_sees;
  } rows[] = {
      {"graceful", false, {CloseReason::Kind::Normal, 0, {}}},
      {"violation", true, {CloseReason::Kind::Application, 1, {}}},
  };
  for (const auto& row : rows) {
    auto [viewer, host] = established();
    ASSERT_TRUE(viewer && host) << row.name;
    if (row.violation) {
      EXPECT_EQ(text(host->violation("etiqueta de stream desconocida")),
                "el par violó el protocolo: etiqueta de stream desconocida");
      EXPECT_EQ(run(host->closed()).kind, CloseReason::Kind::Local) << row.name;
    } else {
      run(Session::close(host));
    }
    auto seen = run(viewer->closed_within(2s));
    ASSERT_TRUE(seen.has_value()) << row.name;
    EXPECT_EQ(*seen, row.peer_sees) << row.name;
    // Once ended, the session's operations fail instead of waiting.
    EXPECT_FALSE(run(viewer->open(StreamChannel::File)).ok()) << row.name;
    EXPECT_FALSE(viewer->send_datagram(DatagramChannel::Video, Bytes(4)).ok()) << row.name;
  }
}

TEST_F(SessionTest, HostFollowsItsClientToANewPath) {
  auto [a, b] = MemoryLink::pair();
  auto ex = rt.executor();
  auto [v, h] = run(rt::both(Session::connect(ex, a, viewer_id, params(false), {}),
                             Session::connect(ex, b, host_id, params(true), {})));
  ASSERT_TRUE(v.ok() && h.ok());
  // ICE switches to another pair twice: the host's QUIC sees its client at a
  // new address each time and keeps the connection.
  for (int change = 0; change < 2; ++change) {
    b->epoch()->changed();
    auto opened = run((*v)->open(StreamChannel::File));
    ASSERT_TRUE(opened.ok());
    const Bytes data = pattern(200000, std::uint8_t(change));
    auto [written, accepted] = run(rt::both(write_all(opened->send, data), (*h)->accept()));
    ASSERT_TRUE(written.ok() && accepted.ok()) << change;
    auto got = run(read_all(accepted->second.recv));
    ASSERT_TRUE(got.ok()) << change;
    EXPECT_EQ(*got, data) << change;
  }
  EXPECT_EQ(b->epoch()->source_port(), 3);
}

TEST_F(SessionTest, RefusesAPeerWithAnotherFingerprint) {
  // The viewer's lease names a foreign certificate for the host.
  SessionParams viewer = params(false);
  viewer.peer_fp = make_identity()->fingerprint();
  auto [v, h] = connect(viewer, params(true));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(text(v.error()), "el certificado del par no tiene el fingerprint que fija el lease");
  EXPECT_FALSE(h.ok());

  // The host's lease names a foreign certificate for the viewer.
  SessionParams host = params(true);
  host.peer_fp = make_identity()->fingerprint();
  auto [v2, h2] = connect(params(false), host);
  ASSERT_FALSE(h2.ok());
  EXPECT_EQ(h2.error().kind, K::PeerFingerprint);
  EXPECT_FALSE(v2.ok());
}

TEST_F(SessionTest, RefusesParamsThatCannotBeRight) {
  SessionParams self = params(false);
  self.peer_fp = viewer_id->fingerprint();
  SessionParams no_sid = params(false);
  no_sid.sid.clear();
  for (auto* p : {&self, &no_sid}) {
    auto [a, b] = MemoryLink::pair();
    auto r = run(Session::connect(rt.executor(), a, viewer_id, *p, {}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, K::InvalidParams);
  }
}

TEST_F(SessionTest, SurvivesLossReorderingAndDelay) {
  LinkConditions link;
  link.loss = 0.03;
  link.reorder = 0.05;
  link.delay = 2ms;
  auto sessions = established(link);
  SessionHandle viewer = sessions.first;
  SessionHandle host = sessions.second;
  ASSERT_TRUE(viewer && host);
  auto opened = run(viewer->open(StreamChannel::File));
  ASSERT_TRUE(opened.ok());
  const Bytes data = pattern(1024 * 1024, 9);
  auto test = [&]() -> rt::Task<bool> {
    auto [written, accepted] = co_await rt::both(write_all(opened->send, data), host->accept());
    if (!written.ok() || !accepted.ok()) co_return false;
    auto got = co_await read_all(accepted->second.recv);
    co_return got.ok() && *got == data;
  };
  EXPECT_TRUE(run(test()));
}

TEST_F(SessionTest, AReaderThatFellBehindGetsTheWholeStream) {
  // The host reads nothing until the viewer has filled the stream's receive
  // window. Nothing more can then arrive for an acknowledgement to carry the
  // new credit on: the reads must send it themselves. No keep-alive comes
  // within the hour either, whose packet would carry the credit a few seconds
  // late: without the reads' own round the stream would stall.
  auto [viewer, host] = established({}, QuicTuning{std::chrono::hours(1), std::chrono::hours(2)});
  ASSERT_TRUE(viewer && host);
  auto opened = run(viewer->open(StreamChannel::File));
  ASSERT_TRUE(opened.ok());
  const Bytes data = pattern(8 << 20, 5);
  std::atomic<int> written{0};  // 1 done, -1 failed
  rt::TaskGroup writer(rt.executor());
  auto write = [](SendHalf send, Bytes d, std::atomic<int>& done) -> rt::Task<void> {
    auto r = co_await write_all(std::move(send), std::move(d));
    done = r.ok() ? 1 : -1;
  };
  writer.spawn(write(opened->send, data, written));
  auto accepted = run(host->accept());
  ASSERT_TRUE(accepted.ok());
  constexpr std::uint64_t kWindow = 4 << 20;
  // A named handle: clang 14 cannot capture a structured binding.
  const auto& host_end = host;
  ASSERT_TRUE(testing::eventually([&] { return host_end->stats().udp_bytes_received >= kWindow; }, 60s));
  auto got = run(rt::with_timeout(*rt::system_clock(), 30s, read_all(accepted->second.recv)));
  ASSERT_TRUE(got.has_value()) << "the reads gave the writer no credit";
  ASSERT_TRUE(got->ok());
  EXPECT_TRUE(**got == data);
  ASSERT_TRUE(testing::eventually([&] { return written.load() != 0; }, 60s));
  EXPECT_EQ(written.load(), 1);
}

TEST_F(SessionTest, AStreamLetGoRightAfterItsLastWriteStillDeliversItAll) {
  // The viewer lets its stream go as soon as its writes and its end are
  // queued, while the congestion window of a new connection still holds most
  // of the bytes back. Letting go stops the peer's sending to us; our own
  // sending must go on to the end.
  auto [viewer, host] = established();
  ASSERT_TRUE(viewer && host);
  const Bytes data = pattern((1 << 20) - 1, 9);
  auto send_and_let_go = [](SessionHandle v, Bytes d) -> rt::Task<Result<void, TransportError>> {
    auto opened = co_await v->open(StreamChannel::File);
    if (!opened) co_return err(std::move(opened).error());
    co_return co_await write_all(opened->send, std::move(d));
  };
  auto sent = run(send_and_let_go(viewer, data));
  ASSERT_TRUE(sent.ok()) << text(sent.error());
  auto accepted = run(host->accept());
  ASSERT_TRUE(accepted.ok());
  auto got = run(rt::with_timeout(*rt::system_clock(), 30s, read_all(accepted->second.recv)));
  ASSERT_TRUE(got.has_value()) << "the stream stopped short of its end";
  ASSERT_TRUE(got->ok()) << text(got->error());
  EXPECT_TRUE(**got == data);
}

TEST_F(SessionTest, AWriterWhosePeerLetTheStreamGoFails) {
  // The host takes the stream and lets it go at once, which stops the
  // viewer's sending: the viewer's writes must fail, not wait for ever.
  auto [viewer, host] = established();
  ASSERT_TRUE(viewer && host);
  auto opened = run(viewer->open(StreamChannel::File));
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(run(opened->send.write(pattern(1000, 3))).ok());
  {
    auto accepted = run(host->accept());
    ASSERT_TRUE(accepted.ok());
  }
  auto keep_writing = [](SendHalf send) -> rt::Task<Result<void, TransportError>> {
    const Bytes chunk = pattern(64 << 10, 4);
    for (;;) {
      auto w = co_await send.write(chunk);
      if (!w) co_return w;
    }
  };
  auto failed = run(rt::with_timeout(*rt::system_clock(), 30s, keep_writing(opened->send)));
  ASSERT_TRUE(failed.has_value()) << "the writer was never told";
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->error().kind, K::Write);
}

// --- a peer that breaks the rules, built on the connection directly ---

struct Rogue {
  std::shared_ptr<QuicConnection> conn;
  std::shared_ptr<DatagramSocket> socket;
  std::int64_t control = -1;
  ~Rogue() {
    if (conn) conn->shutdown();
    if (socket) socket->close();
  }
};

// A viewer that completes the handshake, then sends `label` and a proof made
// for `role`, and (when the host answers) the acknowledgement.
rt::Task<std::unique_ptr<Rogue>> rogue_viewer(rt::Executor ex, DatagramPathHandle path, LocalIdentityHandle id,
                                              LocalIdentityHandle host, std::uint8_t label, std::uint8_t role) {
  auto rogue = std::make_unique<Rogue>();
  rogue->socket = DatagramSocket::create(ex, path, nullptr);
  auto config = quic_transport({});
  auto conn = QuicConnection::create(ex, rogue->socket,
                                     {false, id, std::make_shared<PinnedPeer>(host->fingerprint()), *config, rt::system_clock()});
  rogue->conn = *conn;
  auto handshake = co_await rogue->conn->handshake();
  if (!handshake) co_return rogue;
  auto exporter = rogue->conn->exporter("s-1");
  auto proof = sign_proof(*id, role, *exporter);
  auto stream = co_await rogue->conn->open_bidi();
  rogue->control = *stream;
  Bytes first(1, label);
  first.insert(first.end(), proof->begin(), proof->end());
  (void)co_await rogue->conn->write(*stream, first, false);
  Bytes answer(64);
  std::size_t got = 0;
  while (got < answer.size()) {
    auto n = co_await rogue->conn->read(*stream, std::span(answer).subspan(got));
    if (!n || *n == 0) co_return rogue;
    got += *n;
  }
  const Bytes ack(1, 0x01);
  (void)co_await rogue->conn->write(*stream, ack, false);
  co_return rogue;
}

TEST_F(SessionTest, HostRefusesABrokenProofExchange) {
  struct Row {
    const char* name;
    std::uint8_t label;
    std::uint8_t role;
    const char* host_error;
    std::uint64_t close_code;
  } rows[] = {
      {"proof for the host's role", 0, kRoleHost, "la firma del par sobre el exporter TLS es inválida", kCloseProof},
      {"first stream not control", 3, kRoleViewer, "el par violó el protocolo: el primer stream no es el de control",
       kCloseViolation},
  };
  for (const auto& row : rows) {
    auto [a, b] = MemoryLink::pair();
    auto ex = rt.executor();
    auto [host, rogue] = run(rt::both(Session::connect(ex, b, host_id, params(true), {}),
                                      rogue_viewer(ex, a, viewer_id, host_id, row.label, row.role)));
    ASSERT_FALSE(host.ok()) << row.name;
    EXPECT_EQ(text(host.error()), row.host_error) << row.name;
    auto seen = run(rogue->conn->closed());
    EXPECT_EQ(seen.by, CloseInfo::By::Peer) << row.name;
    EXPECT_EQ(seen.code, row.close_code) << row.name;
  }
}

TEST_F(SessionTest, StreamsNobodyAcceptedBoundWhatThePeerOpens) {
  // A peer opens streams, sends a label on each and resets it; the host
  // accepts none. The peer gets a stream back only for one the host accepted.
  auto [a, b] = MemoryLink::pair();
  auto ex = rt.executor();
  auto [host, rogue] = run(rt::both(Session::connect(ex, b, host_id, params(true), {}),
                                    rogue_viewer(ex, a, viewer_id, host_id, 0, kRoleViewer)));
  ASSERT_TRUE(host.ok()) << text(host.error());
  auto clock = rt::system_clock();
  std::shared_ptr<QuicConnection> peer = rogue->conn;
  auto open_one = [&]() -> bool {
    auto id = run(rt::with_timeout(*clock, 300ms, peer->open_bidi()));
    if (!id || !id->ok()) return false;
    const Bytes label(1, static_cast<std::uint8_t>(StreamChannel::File));
    if (!run(peer->write(**id, label, false)).ok()) return false;
    peer->reset_stream(**id, 7);
    return true;
  };
  int opened = 0;
  while (opened < 400 && open_one()) ++opened;
  EXPECT_EQ(opened, 63) << "64 streams at once, the control stream among them";
  // Each accepted stream (here failing at its label) gives one back.
  for (int i = 0; i < 3; ++i) {
    auto accepted = run((*host)->accept());
    ASSERT_FALSE(accepted.ok());
    EXPECT_EQ(accepted.error().kind, K::Read);
  }
  int more = 0;
  while (more < 10 && open_one()) ++more;
  EXPECT_EQ(more, 3);
}

TEST_F(SessionTest, OneSilentStreamHoldsUpNoOtherAccept) {
  auto [a, b] = MemoryLink::pair();
  auto ex = rt.executor();
  auto [host, rogue] = run(rt::both(Session::connect(ex, b, host_id, params(true), {}),
                                    rogue_viewer(ex, a, viewer_id, host_id, 0, kRoleViewer)));
  ASSERT_TRUE(host.ok()) << text(host.error());
  auto silent = run(rogue->conn->open_bidi());
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(run(rogue->conn->write(*silent, {}, false)).ok());  // opened, no label
  auto labelled = run(rogue->conn->open_bidi());
  ASSERT_TRUE(labelled.ok());
  const Bytes file_label(1, static_cast<std::uint8_t>(StreamChannel::File));
  ASSERT_TRUE(run(rogue->conn->write(*labelled, file_label, false)).ok());
  // Well within the 10 s the silent stream may take.
  auto clock = rt::system_clock();
  auto got = run(rt::with_timeout(*clock, 5s, (*host)->accept()));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->ok()) << text(got->error());
  EXPECT_EQ((*got)->first, StreamChannel::File);
}

// A path that tells whether it was closed, around one end of the in-memory link.
class WatchedPath final : public DatagramPath {
 public:
  explicit WatchedPath(DatagramPathHandle inner) : inner_(std::move(inner)) {}
  Result<void, TransportError> send(ByteView d) override { return inner_->send(d); }
  boost::asio::awaitable<Result<std::size_t, TransportError>> receive(std::span<std::uint8_t> b) override {
    return inner_->receive(b);
  }
  void close() override {
    closed = true;
    inner_->close();
  }
  std::shared_ptr<PathEpoch> epoch() const override { return inner_->epoch(); }
  std::optional<PathKinds> selected() const override { return inner_->selected(); }
  std::atomic<bool> closed{false};

 private:
  DatagramPathHandle inner_;
};

// One end of the in-memory link that notes how many datagrams each hand-over
// to it carried.
class BatchWatchingPath final : public DatagramPath {
 public:
  explicit BatchWatchingPath(DatagramPathHandle inner) : inner_(std::move(inner)) {}
  Result<void, TransportError> send(ByteView d) override {
    note(1);
    return inner_->send(d);
  }
  std::size_t send_batch(std::span<const ByteView> d) override {
    note(d.size());
    return inner_->send_batch(d);
  }
  boost::asio::awaitable<Result<std::size_t, TransportError>> receive(std::span<std::uint8_t> b) override {
    return inner_->receive(b);
  }
  std::size_t try_take_many(std::span<Bytes> out, std::size_t limit) override {
    return inner_->try_take_many(out, limit);
  }
  void close() override { inner_->close(); }
  std::shared_ptr<PathEpoch> epoch() const override { return inner_->epoch(); }
  std::optional<PathKinds> selected() const override { return inner_->selected(); }
  std::vector<std::size_t> take_batches() {
    std::lock_guard lock(mu_);
    return std::exchange(batches_, {});
  }

 private:
  void note(std::size_t n) {
    std::lock_guard lock(mu_);
    batches_.push_back(n);
  }
  DatagramPathHandle inner_;
  std::mutex mu_;
  std::vector<std::size_t> batches_;
};

// Datagrams the application hands over one after another, without waiting in
// between, leave in one hand-over to the path rather than one call each.
TEST_F(SessionTest, DatagramsHandedOverTogetherLeaveTogether) {
  auto [a, b] = MemoryLink::pair();
  auto path = std::make_shared<BatchWatchingPath>(a);
  auto viewer_ex = rt::make_strand_of(rt.executor());
  auto [v, h] = run(rt::both(Session::connect(viewer_ex, path, viewer_id, params(false), {}),
                             Session::connect(rt.executor(), b, host_id, params(true), {})));
  ASSERT_TRUE(v.ok() && h.ok());
  constexpr std::size_t kCount = 8;  // within a new connection's congestion window
  (void)path->take_batches();
  // Handed over on the connection's own executor, so that nothing of it runs
  // until the sender is done.
  auto burst = [](SessionHandle s) -> rt::Task<bool> {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (!s->send_datagram(DatagramChannel::Video, Bytes(1000, std::uint8_t(i))).ok()) co_return false;
    }
    co_return true;
  };
  ASSERT_TRUE(run(rt::run_on(viewer_ex, burst(*v))));
  for (std::size_t i = 0; i < kCount; ++i) {
    auto got = run((*h)->recv_datagram());
    ASSERT_TRUE(got.ok()) << text(got.error());
    const Bytes sent(1000, std::uint8_t(i));
    EXPECT_TRUE(std::ranges::equal(got->payload(), sent)) << "in order";
  }
  const auto batches = path->take_batches();
  ASSERT_FALSE(batches.empty());
  EXPECT_GE(*std::max_element(batches.begin(), batches.end()), kCount);
}

TEST_F(SessionTest, CancelledSetUpClosesWithEstablishAndLetsItsPathGo) {
  // The host completes the handshake, then never answers the proof: the
  // viewer's set-up is cancelled while it waits in its QUIC phase.
  auto [a, b] = MemoryLink::pair();
  auto ex = rt.executor();
  auto rogue = std::make_unique<Rogue>();
  rogue->socket = DatagramSocket::create(ex, b, b->epoch());
  auto config = quic_transport({});
  rogue->conn = *QuicConnection::create(
      ex, rogue->socket, {true, host_id, std::make_shared<PinnedPeer>(viewer_id->fingerprint()), *config, rt::system_clock()});
  auto path = std::make_shared<WatchedPath>(a);
  std::weak_ptr<WatchedPath> watched = path;
  {
    rt::TaskGroup setup(ex);
    setup.spawn([](rt::Executor e, DatagramPathHandle p, LocalIdentityHandle id, SessionParams sp) -> rt::Task<void> {
      (void)co_await Session::connect(e, std::move(p), std::move(id), std::move(sp), {});
    }(ex, std::move(path), viewer_id, params(false)));
    ASSERT_TRUE(run(rogue->conn->handshake()).ok());
    auto stream = run(rogue->conn->accept_bidi());  // the viewer opened its control stream
    ASSERT_TRUE(stream.ok());
    setup.cancel();
    ASSERT_TRUE(testing::eventually([&] { return setup.running() == 0; }));
  }
  auto seen = run(rogue->conn->closed());
  EXPECT_EQ(seen.by, CloseInfo::By::Peer);
  EXPECT_TRUE(seen.application);
  EXPECT_EQ(seen.code, kCloseViolation);
  EXPECT_NE(seen.text.find("(establish)"), std::string::npos) << seen.text;
  // The socket sent that close, then ended the path, and nothing holds it.
  EXPECT_TRUE(testing::eventually([&] { return watched.expired(); }));
}

TEST_F(SessionTest, ClosingEndsThePathWhileOthersHoldTheSession) {
  auto [a, b] = MemoryLink::pair();
  auto path = std::make_shared<WatchedPath>(a);
  std::weak_ptr<WatchedPath> watched = path;
  auto ex = rt.executor();
  auto one = [ex](DatagramPathHandle p, LocalIdentityHandle id, SessionParams sp) -> rt::Task<Connected> {
    co_return co_await Session::connect(ex, std::move(p), std::move(id), std::move(sp), {});
  };
  auto [v, h] = run(rt::both(one(path, viewer_id, params(false)), one(b, host_id, params(true))));
  ASSERT_TRUE(v.ok() && h.ok());
  path.reset();
  SessionHandle other = *v;
  auto control = other->take_control();
  run(Session::close(*v));
  v = err(TransportError::of(K::Closed));
  EXPECT_TRUE(watched.lock() && watched.lock()->closed) << "ended at once, held or not";
  EXPECT_EQ(run((*h)->closed()).kind, CloseReason::Kind::Normal);
  control.reset();
  other.reset();
  EXPECT_TRUE(testing::eventually([&] { return watched.expired(); })) << "let go with the last holder";
}

TEST_F(SessionTest, HostRefusesStreamsAndDatagramsOutsideTheRules) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> labels;  // streams the rogue opens, in order
    const char* error;
  } rows[] = {
      {"second clipboard", {2, 2}, "el par violó el protocolo: canal repetido"},
      {"control again", {0}, "el par violó el protocolo: el par abrió un canal que no le corresponde"},
      {"unknown label", {7}, "el par violó el protocolo: etiqueta de stream desconocida"},
  };
  for (const auto& row : rows) {
    auto [a, b] = MemoryLink::pair();
    auto ex = rt.executor();
    auto [host, rogue] = run(rt::both(Session::connect(ex, b, host_id, params(true), {}),
                                      rogue_viewer(ex, a, viewer_id, host_id, 0, kRoleViewer)));
    ASSERT_TRUE(host.ok()) << row.name << ": " << text(host.error());
    auto session = *host;
    std::optional<TransportError> last;
    for (auto label : row.labels) {
      auto id = run(rogue->conn->open_bidi());
      ASSERT_TRUE(id.ok());
      ASSERT_TRUE(run(rogue->conn->write(*id, Bytes{label}, false)).ok());
      auto accepted = run(session->accept());
      if (!accepted.ok()) last = accepted.error();
    }
    ASSERT_TRUE(last.has_value()) << row.name;
    EXPECT_EQ(text(*last), row.error) << row.name;
    auto seen = run(rogue->conn->closed());
    EXPECT_EQ(seen.code, kCloseViolation) << row.name;
  }
}

TEST_F(SessionTest, HostRefusesDatagramsOfNoKnownKind) {
  // Datagrams: an unknown kind and an empty one are refused without closing.
  auto [a, b] = MemoryLink::pair();
  auto ex = rt.executor();
  auto [host, rogue] = run(rt::both(Session::connect(ex, b, host_id, params(true), {}),
                                    rogue_viewer(ex, a, viewer_id, host_id, 0, kRoleViewer)));
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(rogue->conn->send_datagram(Bytes{0x20, 1, 2}).ok());
  auto unknown = run((*host)->recv_datagram());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(text(unknown.error()), "canal desconocido 0x20");
  ASSERT_TRUE(rogue->conn->send_datagram(Bytes{}).ok());
  auto empty = run((*host)->recv_datagram());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(text(empty.error()), "el par violó el protocolo: datagrama vacío");
  EXPECT_FALSE(rogue->conn->is_closed());
}

}  // namespace
}  // namespace varko::transport
