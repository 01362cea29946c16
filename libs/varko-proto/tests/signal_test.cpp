#include "varko/proto/signal.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "map_of.hpp"
#include "varko/base/encoding.hpp"

namespace varko::proto {
namespace {

using cbor::Value;

Bytes frame_bytes(std::string_view t, ByteView p, std::string n = "", std::uint64_t id = 7) {
  return cose::encode(Frame{std::move(n), Bytes(p.begin(), p.end()), std::string(t), id, {}});
}

TEST(SignalRecords, PingFrameIsTheKnown24Bytes) {
  Frame ping{"", Bytes(kEmptyPayload.begin(), kEmptyPayload.end()), std::string(msg::kPing), 1, {}};
  EXPECT_EQ(hex_encode(cose::encode(ping)), "a5616e60617041a06174645049" "4e47626964016370" "6f7040");
  EXPECT_EQ(cose::encode(ping).size(), 24u);
}

TEST(SignalRecords, AuthzAcceptEncodesInCanonicalOrder) {
  EXPECT_EQ(hex_encode(cose::encode(SigAuthz{true, "s1", ""})), "a3626f6bf563736964627331667265617" "36f6e60");
}

TEST(SignalRecords, FrameEnvelopeIsStrict) {
  Value p = Value::bytes({0xA0});
  struct Row {
    const char* name;
    Value frame;
  };
  const Row rows[] = {
      {"without pop", map_of({{"n", Value::text("")}, {"p", p}, {"t", Value::text("ACK")}, {"id", Value::uint(1)}})},
      {"without n", map_of({{"p", p}, {"t", Value::text("ACK")}, {"id", Value::uint(1)}, {"pop", Value::bytes({})}})},
      {"null n", map_of({{"n", Value::null()}, {"p", p}, {"t", Value::text("ACK")}, {"id", Value::uint(1)},
                         {"pop", Value::bytes({})}})},
      {"keys out of order", map_of({{"p", p}, {"n", Value::text("")}, {"t", Value::text("ACK")},
                                    {"id", Value::uint(1)}, {"pop", Value::bytes({})}})},
      {"extra key", map_of({{"n", Value::text("")}, {"p", p}, {"t", Value::text("ACK")}, {"x", Value::uint(0)},
                            {"id", Value::uint(1)}, {"pop", Value::bytes({})}})},
  };
  for (const auto& row : rows) {
    auto r = read_service_frame(cose::encode_value(row.frame));
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_EQ(r.error().kind, FrameError::Kind::Payload) << row.name;
  }
  // The same envelope, complete and in order, is read.
  auto good = map_of({{"n", Value::text("")}, {"p", p}, {"t", Value::text("ACK")}, {"id", Value::uint(1)},
                      {"pop", Value::bytes({})}});
  EXPECT_TRUE(read_service_frame(cose::encode_value(good)).ok());
  auto trailing = cose::encode_value(good);
  trailing.push_back(0);
  EXPECT_FALSE(read_service_frame(trailing).ok());
}

TEST(SignalRecords, OnlyServiceTypesAreRead) {
  for (const char* t : {"PING", "HELLO", "ALIVE", "CONNECT", "AUTHZ_RESULT", "hello_ok", ""}) {
    auto r = read_service_frame(frame_bytes(t, kEmptyPayload));
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error(), (FrameError{FrameError::Kind::UnknownType, t})) << t;
    EXPECT_EQ(text(r.error()), std::string("tipo de mensaje desconocido: ") + t);
  }
}

TEST(SignalRecords, EveryServiceTypeReadsItsPayload) {
  SigPending pending;
  pending.ice.push_back(IceServer{{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp"}, "u", SecretBytes("pw")});
  pending.sid = "s1";
  pending.lease = {1, 2, 3};
  struct Row {
    ServiceType type;
    Bytes payload;
    std::size_t alternative;
  };
  const Row rows[] = {
      {ServiceType::HelloOk, cose::encode(SigHelloOk{"dv_x", 1700000000, {}, 20, 1, 123456789, {}}), 0},
      {ServiceType::Pong, cose::encode(SigPong{1700000000, {9}}), 1},
      {ServiceType::Ack, Bytes(kEmptyPayload.begin(), kEmptyPayload.end()), 2},
      {ServiceType::Error, cose::encode(SigError{"RATE_LIMITED", 30, {}}), 3},
      {ServiceType::ConnectPending, cose::encode(pending), 4},
      {ServiceType::Incoming, cose::encode(pending), 4},
      {ServiceType::LeaseRenew, cose::encode(SigLease{"s1", {4}}), 5},
      {ServiceType::SessionWarn, cose::encode(SigWarn{"s1", 60}), 6},
      {ServiceType::SessionEnd, cose::encode(SigEnd{"s1", "timeout"}), 7},
      {ServiceType::Offer, cose::encode(SigRelay{"s1", {5}}), 8},
      {ServiceType::Answer, cose::encode(SigRelay{"s1", {6}}), 8},
      {ServiceType::Candidate, cose::encode(SigRelay{"s1", {7}}), 8},
  };
  for (const auto& row : rows) {
    auto name = type_name(row.type);
    auto r = read_service_frame(frame_bytes(name, row.payload, "1700000000.abcd", 42));
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_EQ(r->type, row.type) << name;
    EXPECT_EQ(r->id, 42u) << name;
    EXPECT_EQ(r->n, "1700000000.abcd") << name;
    EXPECT_EQ(r->payload.index(), row.alternative) << name;
    // A payload of another type's shape is refused under this type.
    auto wrong = read_service_frame(frame_bytes(name, cose::encode(SigWarn{"s1", 1})));
    if (row.type != ServiceType::SessionWarn) {
      ASSERT_FALSE(wrong.ok()) << name;
      EXPECT_EQ(wrong.error().kind, FrameError::Kind::Payload) << name;
    }
  }
  auto r = read_service_frame(frame_bytes(msg::kIncoming, cose::encode(pending)));
  const auto& got = std::get<SigPending>(r->payload);
  ASSERT_EQ(got.ice.size(), 1u);
  EXPECT_EQ(got.ice[0].urls, pending.ice[0].urls);
  EXPECT_EQ(got.ice[0].credential.view(), "pw");
}

TEST(SignalRecords, PayloadEdgeCases) {
  struct Row {
    const char* name;
    std::string_view type;
    Value payload;
    bool accepted;
  };
  const Row rows[] = {
      {"ack with an entry", msg::kAck, map_of({{"a", Value::uint(1)}}), false},
      {"hello_ok with empty time", msg::kHelloOk,
       map_of({{"dev", Value::text("dv_x")}, {"sts", Value::uint(5)}, {"time", Value::bytes({})},
               {"ping_s", Value::uint(0)}, {"min_proto", Value::uint(1)}, {"display_id", Value::uint(9)}}),
       true},
      {"hello_ok without display_id", msg::kHelloOk,
       map_of({{"dev", Value::text("dv_x")}, {"sts", Value::uint(5)}, {"time", Value::bytes({})},
               {"ping_s", Value::uint(0)}, {"min_proto", Value::uint(1)}}),
       false},
      {"pending with empty ice", msg::kIncoming,
       map_of({{"ice", Value::array()}, {"sid", Value::text("s")}, {"lease", Value::bytes({1})}}), true},
      {"pending with ice as bytes", msg::kIncoming,
       map_of({{"ice", Value::bytes({})}, {"sid", Value::text("s")}, {"lease", Value::bytes({1})}}), false},
      {"pending with tagged ice", msg::kIncoming,
       map_of({{"ice", Value::tag(24, Value::array())}, {"sid", Value::text("s")}, {"lease", Value::bytes({1})}}),
       false},
      {"warn with negative seconds", msg::kSessionWarn,
       map_of({{"sid", Value::text("s")}, {"ends_in_s", Value::negative(0)}}), false},
      {"warn with 2^64 seconds", msg::kSessionWarn,
       map_of({{"sid", Value::text("s")}, {"ends_in_s", Value::tag(2, Value::bytes({1, 0, 0, 0, 0, 0, 0, 0, 0}))}}),
       false},
      {"warn with the largest seconds", msg::kSessionWarn,
       map_of({{"sid", Value::text("s")}, {"ends_in_s", Value::uint(std::numeric_limits<std::uint64_t>::max())}}),
       true},
      {"end with a missing reason", msg::kSessionEnd, map_of({{"sid", Value::text("s")}}), false},
  };
  for (const auto& row : rows) {
    auto r = read_service_frame(frame_bytes(row.type, cose::encode_value(row.payload)));
    EXPECT_EQ(r.ok(), row.accepted) << row.name;
  }
}

TEST(SignalRecords, ExtraEntriesOfHelloOkAndErrorAreKeptAsReceived) {
  // The service's ERROR with two entries this system does not read.
  Value nested = map_of({{"a", Value::uint(1)}, {"bb", Value::array({Value::text("x")})}});
  Value error = map_of({{"code", Value::text("UNAVAILABLE")},
                        {"detail", Value::text("mantenimiento")},
                        {"zz_more", nested},
                        {"retry_after", Value::uint(30)}});
  Bytes payload = cose::encode_value(error);
  auto decoded = cose::from_canonical<SigError>(payload);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->code, "UNAVAILABLE");
  EXPECT_EQ(decoded->retry_after, 30u);
  ASSERT_EQ(decoded->extra.entries.size(), 2u);
  ASSERT_NE(decoded->extra.find("detail"), nullptr);
  EXPECT_EQ(decoded->extra.find("detail")->as_text(), "mantenimiento");
  EXPECT_EQ(cose::encode(*decoded), payload);  // carried on unchanged

  struct Row {
    const char* name;
    Value payload;
  };
  const Row refused[] = {
      {"unknown entries out of order",
       map_of({{"code", Value::text("X")}, {"zz", Value::uint(1)}, {"yy", Value::uint(1)},
               {"retry_after", Value::uint(0)}})},
      {"an unknown key twice",
       map_of({{"code", Value::text("X")}, {"zz", Value::uint(1)}, {"zz", Value::uint(1)},
               {"retry_after", Value::uint(0)}})},
      {"a known key twice",
       map_of({{"code", Value::text("X")}, {"code", Value::text("Y")}, {"retry_after", Value::uint(0)}})},
      {"a non-text key", [] {
         Value m = map_of({{"code", Value::text("X")}, {"retry_after", Value::uint(0)}});
         m.insert(Value::uint(1), Value::uint(1));
         return m;
       }()},
      {"an extra value not canonical",
       map_of({{"code", Value::text("X")}, {"zz", map_of({{"bb", Value::uint(1)}, {"a", Value::uint(2)}})},
               {"retry_after", Value::uint(0)}})},
      {"a missing field", map_of({{"code", Value::text("X")}, {"zz", Value::uint(1)}})},
  };
  for (const auto& row : refused) {
    EXPECT_FALSE(cose::from_canonical<SigError>(cose::encode_value(row.payload)).ok()) << row.name;
  }

  Value hello = map_of({{"dev", Value::text("dv_x")}, {"sts", Value::uint(5)}, {"caps", Value::array({Value::text("a")})},
                        {"time", Value::bytes({})}, {"ping_s", Value::uint(20)},
                        {"min_proto", Value::uint(1)}, {"display_id", Value::uint(123456789)}});
  auto ok = cose::from_canonical<SigHelloOk>(cose::encode_value(hello));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->display_id, 123456789u);
  EXPECT_EQ(cose::encode(*ok), cose::encode_value(hello));
}

TEST(SignalRecords, HelloKeepsTheTokenAsBytes) {
  SigHello hello{"0.1.0", TokenBytes{SecretBytes("tok")}};
  Bytes b = cose::encode(hello);
  EXPECT_EQ(hex_encode(b), "a2656275696c6465302e312e3065746f6b656e43746f6b");
  auto back = cose::from_canonical<SigHello>(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->token.value.view(), "tok");
}

TEST(SignalRecords, NonceTime) {
  struct Row {
    std::string_view nonce;
    std::optional<std::uint64_t> time;
  };
  const Row rows[] = {
      {"1700000000.abcd", 1700000000},
      {"1.x", 1},
      {"0000000005..", 5},
      {"18446744073709551615.a", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616.a", std::nullopt},
      {"99999999999999999999.a", std::nullopt},
      {"1700000000.", std::nullopt},
      {".1700000000", std::nullopt},
      {"17a0000000.x", std::nullopt},
      {"-1.x", std::nullopt},
      {"1700000000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(nonce_time(row.nonce), row.time) << row.nonce;
}

}  // namespace
}  // namespace varko::proto
