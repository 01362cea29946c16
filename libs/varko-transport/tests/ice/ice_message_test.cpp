#include "varko/transport/ice_message.hpp"

#include <gtest/gtest.h>

#include "varko/proto/cbor.hpp"

namespace varko::transport {
namespace {

std::string letters(std::size_t n, char c = 'a') { return std::string(n, c); }

Bytes creds_bytes(std::uint64_t v, std::string ufrag, std::string pwd, std::uint64_t gen = 0) {
  return IceMessage::encode(IceMessage{IceCreds{v, gen, std::move(ufrag), std::move(pwd)}})->second;
}

Bytes cand_bytes(std::uint64_t v, std::string cand, std::uint64_t gen = 0) {
  return IceMessage::encode(IceMessage{IceCandidate{v, gen, std::move(cand)}})->second;
}

// A hand-written map, for encodings the record writer never produces.
Bytes raw_map(const std::vector<std::pair<std::string, Bytes>>& entries) {
  Bytes out{static_cast<std::uint8_t>(0xa0 + entries.size())};
  for (const auto& [k, v] : entries) {
    out.push_back(static_cast<std::uint8_t>(0x60 + k.size()));
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}
Bytes text_item(const std::string& s) {
  Bytes out = s.size() < 24 ? Bytes{static_cast<std::uint8_t>(0x60 + s.size())}
                            : Bytes{0x78, static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// A candidate message of exactly `total` bytes.
Bytes cand_of_size(std::size_t total) {
  // {"v":1,"gen":0,"cand":text}: 1 + 2+1 + 4+1 + 5 + text header (3 for >255)
  const std::size_t fixed = 1 + 3 + 5 + 5 + 3;
  return cand_bytes(1, std::string(total - fixed, 'x'));
}

struct DecodeCase {
  const char* name;
  SignalKind kind;
  Bytes bytes;
  const char* detail;  // nullptr: decodes
};

TEST(IceMessage, DecodeChecksInOrder) {
  const std::string pwd22 = letters(22);
  const std::vector<DecodeCase> cases = {
      // No valid record is that long: passing the size check shows as the next check failing.
      {"exactly_1024_bytes_reach_the_decoder", SignalKind::Candidate, cand_of_size(1024), "candidato fuera de rango"},
      {"1025_bytes_before_cbor", SignalKind::Candidate, Bytes(1025, 0xff), "data demasiado grande"},
      {"not_cbor", SignalKind::Offer, Bytes{0xff, 0x00}, "CBOR no canónico o con campos desconocidos"},
      {"keys_out_of_order", SignalKind::Offer,
       raw_map({{"gen", {0x00}}, {"v", {0x01}}, {"pwd", text_item(pwd22)}, {"ufrag", text_item("abcd")}}),
       "CBOR no canónico o con campos desconocidos"},
      {"canonical_hand_written", SignalKind::Offer,
       raw_map({{"v", {0x01}}, {"gen", {0x00}}, {"pwd", text_item(pwd22)}, {"ufrag", text_item("abcd")}}), nullptr},
      {"long_form_integer", SignalKind::Offer,
       raw_map({{"v", {0x18, 0x01}}, {"gen", {0x00}}, {"pwd", text_item(pwd22)}, {"ufrag", text_item("abcd")}}),
       "CBOR no canónico o con campos desconocidos"},
      {"extra_key", SignalKind::Offer,
       raw_map({{"v", {0x01}}, {"x", {0x01}}, {"gen", {0x00}}, {"pwd", text_item(pwd22)}, {"ufrag", text_item("abcd")}}),
       "CBOR no canónico o con campos desconocidos"},
      {"candidate_sent_as_offer", SignalKind::Offer, cand_bytes(1, "candidate:1 1 UDP 1 127.0.0.1 9 typ host"),
       "CBOR no canónico o con campos desconocidos"},
      {"candidate_sent_as_answer", SignalKind::Answer, cand_bytes(1, "c"),
       "CBOR no canónico o con campos desconocidos"},
      {"ufrag_3", SignalKind::Offer, creds_bytes(1, "abc", pwd22), "ufrag/pwd fuera de rango"},
      {"ufrag_4", SignalKind::Offer, creds_bytes(1, "abcd", pwd22), nullptr},
      {"ufrag_256", SignalKind::Offer, creds_bytes(1, letters(256), pwd22), nullptr},
      {"ufrag_257", SignalKind::Offer, creds_bytes(1, letters(257), pwd22), "ufrag/pwd fuera de rango"},
      {"pwd_21", SignalKind::Offer, creds_bytes(1, "abcd", letters(21)), "ufrag/pwd fuera de rango"},
      {"pwd_22", SignalKind::Answer, creds_bytes(1, "abcd", pwd22), nullptr},
      {"pwd_256", SignalKind::Offer, creds_bytes(1, "abcd", letters(256)), nullptr},
      {"pwd_257", SignalKind::Offer, creds_bytes(1, "abcd", letters(257)), "ufrag/pwd fuera de rango"},
      {"ufrag_dash", SignalKind::Offer, creds_bytes(1, "ab-d", pwd22), "ufrag/pwd con caracteres no ICE"},
      {"ufrag_equals", SignalKind::Offer, creds_bytes(1, "ab=d", pwd22), "ufrag/pwd con caracteres no ICE"},
      {"ufrag_enye", SignalKind::Offer, creds_bytes(1, "ab\xc3\xb1", pwd22), "ufrag/pwd con caracteres no ICE"},
      {"pwd_space", SignalKind::Offer, creds_bytes(1, "abcd", letters(21) + " "), "ufrag/pwd con caracteres no ICE"},
      {"plus_and_slash", SignalKind::Offer, creds_bytes(1, "a+/d", letters(20) + "+/"), nullptr},
      {"creds_v2", SignalKind::Offer, creds_bytes(2, "abcd", pwd22), "versión desconocida"},
      {"range_before_version", SignalKind::Offer, creds_bytes(2, "abc", pwd22), "ufrag/pwd fuera de rango"},
      {"chars_before_version", SignalKind::Offer, creds_bytes(0, "ab-d", pwd22), "ufrag/pwd con caracteres no ICE"},
      {"cand_empty", SignalKind::Candidate, cand_bytes(1, ""), "candidato fuera de rango"},
      {"cand_512", SignalKind::Candidate, cand_bytes(1, letters(512)), nullptr},
      {"cand_513", SignalKind::Candidate, cand_bytes(1, letters(513)), "candidato fuera de rango"},
      {"cand_v0", SignalKind::Candidate, cand_bytes(0, "c"), "versión desconocida"},
      {"cand_range_before_version", SignalKind::Candidate, cand_bytes(7, ""), "candidato fuera de rango"},
      // Generations stay far below the point where the next one would wrap.
      {"creds_highest_generation", SignalKind::Offer, creds_bytes(1, "abcd", pwd22, kMaxIceGeneration), nullptr},
      {"creds_generation_too_high", SignalKind::Offer, creds_bytes(1, "abcd", pwd22, kMaxIceGeneration + 1),
       "generación fuera de rango"},
      {"creds_generation_max_u64", SignalKind::Offer, creds_bytes(1, "abcd", pwd22, UINT64_MAX),
       "generación fuera de rango"},
      {"cand_generation_too_high", SignalKind::Candidate, cand_bytes(1, "c", kMaxIceGeneration + 1),
       "generación fuera de rango"},
      {"version_before_generation", SignalKind::Candidate, cand_bytes(2, "c", UINT64_MAX), "versión desconocida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = IceMessage::decode(c.kind, c.bytes);
    if (!c.detail) {
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : text(r.error()));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), TransportError::bad_signal(c.detail));
    EXPECT_EQ(text(r.error()), std::string("mensaje de señalización inválido: ") + c.detail);
  }
}

TEST(IceMessage, RoundTrip) {
  const IceCreds creds{1, 0, "abcd", letters(22, 'Q')};
  auto enc = IceMessage::encode(IceMessage{creds});
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->first, SignalKind::Offer);
  for (auto kind : {SignalKind::Offer, SignalKind::Answer}) {
    auto dec = IceMessage::decode(kind, enc->second);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(std::get<IceCreds>(dec->body), creds);
  }

  const IceCandidate cand{1, 7, "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"};
  auto cenc = IceMessage::encode(IceMessage{cand});
  ASSERT_TRUE(cenc.ok());
  EXPECT_EQ(cenc->first, SignalKind::Candidate);
  auto cdec = IceMessage::decode(SignalKind::Candidate, cenc->second);
  ASSERT_TRUE(cdec.ok());
  EXPECT_EQ(std::get<IceCandidate>(cdec->body), cand);
}

}  // namespace
}  // namespace varko::transport
