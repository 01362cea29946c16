#include "varko/tls/pinned.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "varko/tls/testing/pki.hpp"

namespace varko::tls {
namespace {

TEST(SpkiSha256, CoversTheKeyOfExactlyOneCertificate) {
  testing::TestCa ca;
  auto leaf = ca.issue();
  auto h = spki_sha256(leaf.cert_der);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, leaf.spki);

  // Same key, another certificate: same pin.
  auto key = testing::new_key();
  testing::LeafOptions o;
  o.key = key.get();
  EXPECT_EQ(ca.issue(o).spki, ca.issue(o).spki);

  Bytes longer = leaf.cert_der;
  longer.push_back(0);
  EXPECT_FALSE(spki_sha256(longer).has_value());
  Bytes shorter(leaf.cert_der.begin(), leaf.cert_der.end() - 1);
  EXPECT_FALSE(spki_sha256(shorter).has_value());
  EXPECT_FALSE(spki_sha256({}).has_value());
}

TEST(ParsePins, OneToThreeStrictBase64Values) {
  Sha256 a{}, b{}, c{};
  a.fill(1);
  b.fill(2);
  c.fill(3);
  auto three = parse_pins(pin_text(a) + ", " + pin_text(b) + "," + pin_text(c));
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(*three, (PinSet{{a, b}, c}));
  auto one = parse_pins(pin_text(a));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, (PinSet{{a, a}, a}));
  auto two = parse_pins(pin_text(a) + "," + pin_text(b));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, (PinSet{{a, b}, b}));

  struct Row {
    const char* name;
    std::string text;
  };
  const Row bad[] = {
      {"empty", ""},
      {"four values", pin_text(a) + "," + pin_text(a) + "," + pin_text(a) + "," + pin_text(a)},
      {"no padding", pin_text(a).substr(0, 43)},
      {"url alphabet", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ_="},
      {"non-zero trailing bits", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQF="},
      {"empty item", pin_text(a) + ",,"},
  };
  for (const auto& row : bad) EXPECT_FALSE(parse_pins(row.text).ok()) << row.name;
}

TEST(PinMismatch, Text) {
  PinMismatch m{"api.example", std::string(43, 'A') + "="};
  EXPECT_EQ(text(m), "el certificado de api.example no lleva una clave pinneada (SPKI sha256 " +
                         std::string(43, 'A') + "=)");
  EXPECT_EQ(text(TlsError{TlsError::Kind::Config, "x"}), "configuración TLS: x");
  EXPECT_EQ(text(TlsError{TlsError::Kind::BadCertificate, {}}), "certificado ilegible");
}

std::shared_ptr<const ChainedError> node(std::string msg, std::shared_ptr<const ChainedError> cause = nullptr) {
  return std::make_shared<ChainedError>(ChainedError{std::move(msg), std::nullopt, nullptr, std::move(cause)});
}

// A chain of `depth` errors whose last one carries the pin failure.
std::shared_ptr<const ChainedError> chain_with_pin_at(std::size_t depth) {
  auto e = std::make_shared<ChainedError>(
      ChainedError{"certificado no válido", PinMismatch{"h", "x"}, nullptr, nullptr});
  std::shared_ptr<const ChainedError> top = e;
  for (std::size_t i = 1; i < depth; ++i) top = node("capa", top);
  return top;
}

TEST(FindPinMismatch, FollowsCausesAndInnerErrorsWithinTheLimit) {
  // HTTP error -> I/O error whose custom inner error is the TLS error.
  auto io = std::make_shared<ChainedError>(ChainedError{"E/S", std::nullopt, chain_with_pin_at(3), nullptr});
  auto http = node("petición HTTP", io);
  auto found = find_pin_mismatch(*http);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->host, "h");

  EXPECT_TRUE(find_pin_mismatch(*chain_with_pin_at(kMaxErrorChain)).has_value());
  EXPECT_FALSE(find_pin_mismatch(*chain_with_pin_at(kMaxErrorChain + 1)).has_value());
  EXPECT_FALSE(find_pin_mismatch(*node("a", node("b"))).has_value());
  // An inner error gets a fresh limit of its own.
  auto deep_io = std::make_shared<ChainedError>(
      ChainedError{"E/S", std::nullopt, chain_with_pin_at(kMaxErrorChain), nullptr});
  std::shared_ptr<const ChainedError> top = deep_io;
  for (std::size_t i = 1; i < kMaxErrorChain; ++i) top = node("capa", top);
  EXPECT_TRUE(find_pin_mismatch(*top).has_value());

  EXPECT_EQ(text(*node("red", node("tls", node("certificado")))), "red: tls: certificado");
}

}  // namespace
}  // namespace varko::tls
