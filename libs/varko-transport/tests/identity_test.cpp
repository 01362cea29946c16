#include <algorithm>
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "varko/device/software_key.hpp"
#include "varko/transport/datagram_path.hpp"
#include "varko/transport/error.hpp"
#include "varko/transport/identity.hpp"
#include "varko/transport/quic.hpp"

namespace varko::transport {
namespace {

using K = TransportError::Kind;

device::DeviceKeyHandle fresh_key() {
  auto key = device::SoftwareKey::generate();
  EXPECT_TRUE(key.ok());
  return std::make_shared<device::SoftwareKey>(std::move(key).value());
}

// A key that returns a fixed signature (or fails), to see what sign() makes of it.
class ScriptedKey final : public device::DeviceKey {
 public:
  ScriptedKey(device::DeviceKeyHandle real, std::optional<device::Signature> answer, Bytes spki = {})
      : real_(std::move(real)), answer_(answer), spki_(std::move(spki)) {}
  std::span<const std::uint8_t> spki_der() const override { return spki_.empty() ? real_->spki_der() : spki_; }
  const std::string& dev_id() const override { return real_->dev_id(); }
  std::uint8_t hw_level() const override { return 0; }
  Result<device::Signature, device::Error> sign_p256_sha256(std::span<const std::uint8_t>) const override {
    if (!answer_) return err(device::Error::of(device::Error::Kind::SignFailed));
    return *answer_;
  }

 private:
  device::DeviceKeyHandle real_;
  std::optional<device::Signature> answer_;
  Bytes spki_;
};

TEST(TransportError, TextsCarryTheirDetail) {
  struct Row {
    const char* name;
    TransportError error;
    const char* text;
  } rows[] = {
      {"unknown_channel", TransportError::unknown_channel(0x20), "canal desconocido 0x20"},
      {"violation", TransportError::of(K::Violation, "datagrama vacío"), "el par violó el protocolo: datagrama vacío"},
      {"fingerprint", TransportError::of(K::PeerFingerprint),
       "el certificado del par no tiene el fingerprint que fija el lease"},
      {"timeout", TransportError::of(K::Timeout, "etiqueta de canal"), "tiempo agotado: etiqueta de canal"},
      {"device", TransportError::from_device(device::Error::of(device::Error::Kind::SignFailed)),
       "la clave no pudo firmar"},
      {"closed", TransportError::of(K::Closed), "sesión cerrada"},
  };
  for (const auto& row : rows) EXPECT_EQ(text(row.error), row.text) << row.name;
}

TEST(Fingerprint, DebugTextAndCertificateSerial) {
  EXPECT_EQ(Fingerprint{}.debug_text(), "sha256:" + std::string(64, '0'));

  struct Row {
    std::uint8_t first;
    std::uint8_t serial_first;
  } rows[] = {{0xFF, 0x7F}, {0x00, 0x01}, {0x80, 0x01}, {0x7E, 0x7F}, {0x42, 0x43}};
  for (const auto& row : rows) {
    Fingerprint fp;
    for (std::size_t i = 0; i < fp.bytes.size(); ++i) fp.bytes[i] = std::uint8_t(i);
    fp.bytes[0] = row.first;
    const auto serial = certificate_serial(fp);
    EXPECT_EQ(serial[0], row.serial_first) << int(row.first);
    EXPECT_TRUE(std::equal(serial.begin() + 1, serial.end(), fp.bytes.begin() + 1));
  }
}

TEST(LocalIdentity, CertificateCarriesTheKeyAndTheSerialOfItsFingerprint) {
  auto key = fresh_key();
  auto identity = LocalIdentity::create(key);
  ASSERT_TRUE(identity.ok()) << identity.error();
  const auto& id = **identity;
  EXPECT_EQ(id.fingerprint(), Fingerprint::of_spki(key->spki_der()));

  auto spki = spki_of(id.certificate());
  ASSERT_TRUE(spki.ok()) << spki.error();
  EXPECT_TRUE(std::equal(spki->begin(), spki->end(), key->spki_der().begin(), key->spki_der().end()));

  // The serial is the DER INTEGER of 16 bytes right after the version.
  const auto serial = certificate_serial(id.fingerprint());
  Bytes integer{0x02, 0x10};
  integer.insert(integer.end(), serial.begin(), serial.end());
  const ByteView cert = id.certificate();
  EXPECT_NE(std::search(cert.begin(), cert.end(), integer.begin(), integer.end()), cert.end());

  PinnedPeer pinned(id.fingerprint());
  EXPECT_TRUE(pinned.check_certificate(cert));
  EXPECT_FALSE(pinned.rejected_fingerprint());
}

TEST(LocalIdentity, ReadsOnlyWholeCertificatesAndCanonicalKeys) {
  auto key = fresh_key();
  auto identity = LocalIdentity::create(key);
  ASSERT_TRUE(identity.ok());
  Bytes trailing((*identity)->certificate().begin(), (*identity)->certificate().end());
  trailing.push_back(0);

  struct Row {
    const char* name;
    Bytes cert;
    const char* text;
  } rows[] = {
      {"garbage", Bytes{0x01, 0x02, 0x03}, "certificado: certificado ilegible"},
      {"empty", Bytes{}, "certificado: certificado ilegible"},
      {"trailing", trailing, "certificado: bytes sobrantes tras el certificado"},
  };
  for (const auto& row : rows) {
    auto spki = spki_of(row.cert);
    ASSERT_FALSE(spki.ok()) << row.name;
    EXPECT_EQ(text(spki.error()), row.text) << row.name;
  }

  // A certificate that cannot be read is refused without counting as a
  // fingerprint mismatch.
  PinnedPeer pinned((*identity)->fingerprint());
  EXPECT_FALSE(pinned.check_certificate(Bytes{0x30, 0x00}));
  EXPECT_FALSE(pinned.rejected_fingerprint());
  // Another device's certificate is a mismatch.
  auto other = LocalIdentity::create(fresh_key());
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(pinned.check_certificate((*other)->certificate()));
  EXPECT_TRUE(pinned.rejected_fingerprint());

  // The compressed form of the same point is not the canonical SPKI.
  Bytes compressed(key->spki_der().begin(), key->spki_der().end() - 65);
  const auto point = key->spki_der().last(65);
  compressed[1] = std::uint8_t(compressed[1] - 32);  // outer length
  compressed[compressed.size() - 2] = 0x22;          // BIT STRING length: 1 + 33
  compressed.push_back(std::uint8_t(0x02 | (point[64] & 1)));
  compressed.insert(compressed.end(), point.begin() + 1, point.begin() + 33);
  Bytes x_not_on_curve = compressed;  // x = 1: 1 - 3 + b is no square modulo p
  std::fill(x_not_on_curve.end() - 32, x_not_on_curve.end(), std::uint8_t{0});
  x_not_on_curve.back() = 1;
  Bytes x_past_p = compressed;
  std::fill(x_past_p.end() - 32, x_past_p.end(), std::uint8_t{0xFF});
  struct SpkiCase {
    const char* name;
    Bytes spki;
    const char* text;
  };
  const SpkiCase spki_cases[] = {
      {"compressed point", compressed, "clave de dispositivo no válida: SPKI no canónico"},
      {"x with no point", x_not_on_curve, "clave de dispositivo no válida: el SPKI no es una clave P-256"},
      {"x not below p", x_past_p, "clave de dispositivo no válida: el SPKI no es una clave P-256"},
      {"no key", Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, "clave de dispositivo no válida: el SPKI no es una clave P-256"},
  };
  for (const auto& row : spki_cases) {
    SCOPED_TRACE(row.name);
    auto p = public_point(row.spki);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(text(p.error()), row.text);
  }
  // A device key that gives its SPKI compressed has no identity.
  auto from_compressed = LocalIdentity::create(std::make_shared<ScriptedKey>(key, std::nullopt, compressed));
  ASSERT_FALSE(from_compressed.ok());
  EXPECT_EQ(text(from_compressed.error()), "clave de dispositivo no válida: SPKI no canónico");
}

TEST(Sign, ChecksAndNormalisesTheKeysSignature) {
  auto real = fresh_key();
  const std::array<std::uint8_t, 32> order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                              0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
  device::Signature high{};
  high[31] = 1;                                          // r = 1
  std::copy(order.begin(), order.end(), high.begin() + 32);
  high[63] = 0x50;                                       // s = n - 1
  auto normalised = sign(ScriptedKey(real, high), as_bytes("m"));
  ASSERT_TRUE(normalised.ok()) << normalised.error();
  device::Signature expected{};
  expected[31] = 1;
  expected[63] = 1;                                      // n - (n - 1)
  EXPECT_EQ(*normalised, expected);

  device::Signature zero_r{};
  zero_r[63] = 1;
  auto bad = sign(ScriptedKey(real, zero_r), as_bytes("m"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(text(bad.error()), "clave de dispositivo no válida: la firma devuelta no es r||s P-256");

  auto failed = sign(ScriptedKey(real, std::nullopt), as_bytes("m"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(text(failed.error()), "la clave no pudo firmar");

  // A key that cannot sign cannot make its certificate either.
  auto identity = LocalIdentity::create(std::make_shared<ScriptedKey>(real, std::nullopt));
  ASSERT_FALSE(identity.ok());
  EXPECT_EQ(text(identity.error()), "la clave no pudo firmar");
}

TEST(Proof, VerifiesOnlyForItsRoleAndExporter) {
  auto identity = LocalIdentity::create(fresh_key());
  ASSERT_TRUE(identity.ok());
  const auto& id = **identity;
  ExporterValue exporter{};
  exporter.fill(7);
  ExporterValue other_exporter = exporter;
  other_exporter[0] = 8;
  auto proof = sign_proof(id, kRoleViewer, exporter);
  ASSERT_TRUE(proof.ok());
  const ByteView spki = id.key()->spki_der();

  EXPECT_TRUE(verify_proof(spki, kRoleViewer, exporter, *proof).ok());
  struct Row {
    const char* name;
    std::uint8_t role;
    ExporterValue exporter;
  } rows[] = {{"other role", kRoleHost, exporter}, {"other exporter", kRoleViewer, other_exporter}};
  for (const auto& row : rows) {
    auto r = verify_proof(spki, row.role, row.exporter, *proof);
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_EQ(r.error().kind, K::BadProof) << row.name;
  }
  auto unreadable = verify_proof(Bytes{1, 2, 3}, kRoleViewer, exporter, *proof);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind, K::PeerFingerprint);

  const auto msg = proof_message(kRoleHost, exporter);
  EXPECT_EQ(msg[21], 0);
  EXPECT_EQ(msg[22], kRoleHost);
  EXPECT_EQ(msg[54], 7);
}

TEST(PathEpoch, SourcePortFollowsChangesOnceArmed) {
  PathEpoch unarmed;
  for (int i = 0; i < 5; ++i) unarmed.changed();
  EXPECT_EQ(unarmed.source_port(), 1);

  PathEpoch epoch;
  for (int i = 0; i < 3; ++i) epoch.changed();
  epoch.arm();
  EXPECT_EQ(epoch.source_port(), 1);
  epoch.changed();
  epoch.changed();
  EXPECT_EQ(epoch.source_port(), 3);
  epoch.arm();  // a second arm keeps the first base
  EXPECT_EQ(epoch.source_port(), 3);

  // 65535 changes after arming: the port wraps to 1, never 0 or 65536.
  PathEpoch wrap;
  wrap.arm();
  for (int i = 0; i < 65534; ++i) wrap.changed();
  EXPECT_EQ(wrap.source_port(), 65535);
  wrap.changed();
  EXPECT_EQ(wrap.source_port(), 1);  // 65536 becomes 1
  wrap.changed();
  EXPECT_EQ(wrap.source_port(), 1);  // the 16-bit counter is back at the base
  wrap.changed();
  EXPECT_EQ(wrap.source_port(), 2);
}

TEST(QuicSettings, DatagramLimitAndIdleRange) {
  EXPECT_EQ(datagram_payload_limit(1200), 1199u);
  EXPECT_EQ(datagram_payload_limit(0), 0u);
  EXPECT_EQ(datagram_payload_limit(std::nullopt), std::nullopt);

  EXPECT_TRUE(quic_transport(QuicTuning{}).ok());
  QuicTuning huge;
  huge.idle_timeout = std::chrono::milliseconds::max();
  auto r = quic_transport(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()), "parámetros de sesión inválidos: quic_idle_timeout fuera de rango");
}

}  // namespace
}  // namespace varko::transport
