#include "varko/proto/key_ring.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <limits>

#include "varko/base/encoding.hpp"
#include "varko/proto/cose.hpp"
#include "varko/proto/testing/service_key.hpp"

namespace varko::proto {
namespace {

using K = TokenError::Kind;
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using testing::ServiceKey;

const ServiceKey kRoot("root", 1);
const ServiceKey kSig("s1", 2);
const ServiceKey kSig2("s2", 3);

KeyManifest manifest(std::vector<KeyEntry> keys, std::uint64_t iat = kNow, std::uint64_t exp = kNow + 3600) {
  return KeyManifest{1, std::move(keys), iat, exp};
}
CrlClaims crl(std::vector<std::string> kids, std::uint64_t iat = kNow, const ServiceKey& by = kSig) {
  return CrlClaims{1, {}, std::move(kids), iat, kNow + 86400, by.kid, {}};
}
Lease lease(const ServiceKey& by) {
  Lease l;
  l.sid = "sess";
  l.viewer = "dv_viewer";
  l.host = "dv_host";
  l.vfp = Bytes(32, 1);
  l.hfp = Bytes(32, 2);
  l.authz = "manual";
  l.intent = "control";
  l.iat = kNow;
  l.exp = kNow + 600;
  l.kid = by.kid;
  return l;
}
TimeClaims time_token(const ServiceKey& by, std::uint64_t sts = kNow) { return TimeClaims{1, sts, by.kid}; }

KeyRing ring_with_sig() { return KeyRing({kRoot.anchor()}).with_sig({kSig.anchor()}); }

void expect_error(const auto& result, K kind, const char* what) {
  ASSERT_FALSE(result.ok()) << what;
  EXPECT_EQ(result.error().kind, kind) << what << ": " << text(result.error());
}

// Everything a failed apply must leave as it was.
struct Snapshot {
  std::vector<TrustedKey> keys;
  std::optional<CrlClaims> crl;
  std::uint64_t manifest_iat;
  explicit Snapshot(const KeyRing& r) : keys(r.keys()), crl(r.crl()), manifest_iat(r.manifest_iat()) {}
  bool operator==(const Snapshot&) const = default;
};

TEST(KeyRing, ManifestSignerAndVersion) {
  KeyRing ring = ring_with_sig();
  // Signed by a sig key instead of the root.
  expect_error(ring.apply_manifest(kSig.seal(manifest({})), kNow), K::UnknownKey, "sig-signed");
  // Version 2 is refused before the times are looked at.
  KeyManifest v2 = manifest({}, kNow, kNow - 10);
  v2.v = 2;
  expect_error(ring.apply_manifest(kRoot.seal(v2), kNow), K::Version, "v2 expired");
  // A corrupted signature.
  Bytes forged = kRoot.seal(manifest({kSig2.entry()}));
  forged[forged.size() - 1] ^= 1;
  auto r = ring.apply_manifest(forged, kNow);
  expect_error(r, K::Proto, "forged");
  EXPECT_EQ(r.error().proto, cose::Error::Signature);
  // A message of the devices' algorithm, and a truncated one.
  auto es256 = cose::seal(cose::kAlgEs256, varko::as_bytes(std::string_view("root")), manifest({}),
                          [](ByteView) { return std::optional<cose::Signature>(std::in_place); });
  auto alg = ring.apply_manifest(*es256, kNow);
  expect_error(alg, K::Proto, "ES256");
  EXPECT_EQ(alg.error().proto, cose::Error::Alg);
  expect_error(ring.apply_manifest(Bytes{0xD2, 0x84}, kNow), K::Proto, "truncated");
  EXPECT_EQ(ring.keys().size(), 1u);
}

TEST(KeyRing, ManifestTimes) {
  struct Row {
    const char* name;
    std::uint64_t iat, exp;
    bool accepted;
  };
  // The ring has applied a manifest issued at kNow.
  const Row rows[] = {
      {"the same issue time again", kNow, kNow + 1, true},
      {"exp equal to now", kNow, kNow, true},
      {"exp one second before now", kNow, kNow - 1, false},
      {"issued one second earlier", kNow - 1, kNow + 1, false},
      {"issued later", kNow + 1, kNow + 1, true},
  };
  for (const auto& row : rows) {
    KeyRing ring = ring_with_sig();
    ASSERT_TRUE(ring.apply_manifest(kRoot.seal(manifest({}, kNow)), kNow).ok());
    auto r = ring.apply_manifest(kRoot.seal(manifest({kSig2.entry()}, row.iat, row.exp)), kNow);
    EXPECT_EQ(r.ok(), row.accepted) << row.name;
    if (!row.accepted) {
      EXPECT_EQ(text(r.error()), "el manifiesto de claves caducó o es anterior al conocido") << row.name;
      EXPECT_EQ(ring.manifest_iat(), kNow) << row.name;
      EXPECT_FALSE(ring.key("s2", "sig", kNow).ok()) << row.name;
    } else {
      EXPECT_EQ(ring.manifest_iat(), row.iat) << row.name;
      EXPECT_TRUE(ring.key("s2", "sig", kNow).ok()) << row.name;
    }
  }
}

TEST(KeyRing, ManifestEntriesUpdateAndRevocationSticks) {
  KeyRing ring = ring_with_sig();
  // An empty manifest changes only the manifest time.
  ASSERT_TRUE(ring.apply_manifest(kRoot.seal(manifest({}, kNow - 5)), kNow).ok());
  EXPECT_EQ(ring.manifest_iat(), kNow - 5);
  EXPECT_EQ(ring.keys().size(), 1u);

  // The --sig anchor's kid takes the manifest's values; a new kid is added.
  ASSERT_TRUE(ring.apply_manifest(kRoot.seal(manifest({kSig.entry(kNow, kNow + 10), kSig2.entry(kNow, kNow)})), kNow).ok());
  ASSERT_EQ(ring.keys().size(), 2u);
  EXPECT_EQ(ring.keys()[0].exp, kNow + 10);
  // nbf = exp = now: usable at exactly that second.
  EXPECT_TRUE(ring.key("s2", "sig", kNow).ok());
  EXPECT_FALSE(ring.key("s2", "sig", kNow - 1).ok());
  EXPECT_FALSE(ring.key("s2", "sig", kNow + 1).ok());

  // Revoked, then listed as active again: stays revoked. Statuses that only
  // look like the word do not revoke.
  ASSERT_TRUE(ring.apply_manifest(kRoot.seal(manifest({kSig.entry(0, kMax, "revoked"), kSig2.entry(0, kMax, "Revoked")})), kNow).ok());
  ASSERT_TRUE(ring.apply_manifest(kRoot.seal(manifest({kSig.entry()})), kNow).ok());
  EXPECT_TRUE(ring.keys()[0].revoked);
  expect_error(ring.key("s1", "sig", kNow), K::UnknownKey, "revoked key");
  EXPECT_TRUE(ring.key("s2", "sig", kNow).ok());
  expect_error(verify_time(kSig.seal(time_token(kSig)), ring, kNow), K::UnknownKey, "time by a revoked key");
}

TEST(KeyRing, FailedManifestLeavesTheRingAsItWas) {
  KeyRing ring = ring_with_sig();
  ASSERT_TRUE(ring.apply_manifest(kRoot.seal(manifest({}, kNow - 1)), kNow).ok());
  Snapshot before(ring);
  // The first entry is good and revokes s1; the second holds a 31-byte key.
  KeyEntry bad = kSig2.entry();
  bad.pub.pop_back();
  auto r = ring.apply_manifest(kRoot.seal(manifest({kSig.entry(0, kMax, "revoked"), bad})), kNow);
  expect_error(r, K::Proto, "short key");
  EXPECT_EQ(r.error().proto, cose::Error::Payload);
  EXPECT_EQ(Snapshot(ring), before);
  auto rr = ring.apply_revocations(kRoot.seal(manifest({kSig.entry(0, kMax, "revoked"), KeyEntry{"s3", "sig", {1}, 0, 0, "revoked"}})));
  expect_error(rr, K::Proto, "short revoked key");
  EXPECT_EQ(Snapshot(ring), before);
  // A short key in an entry that apply_revocations ignores does not matter to it.
  ASSERT_TRUE(ring.apply_revocations(kRoot.seal(manifest({kSig.entry(0, kMax, "revoked"), bad}, kNow - 3))).ok());
  EXPECT_TRUE(ring.keys()[0].revoked);
}

TEST(KeyRing, RevocationsOfAnExpiredManifest) {
  KeyRing ring = ring_with_sig();
  ASSERT_TRUE(ring.apply_manifest(kRoot.seal(manifest({}, kNow)), kNow).ok());
  KeyEntry other = kSig2.entry(0, kMax, "revoked");
  // Expired and older than the last manifest: its revocations still count,
  // active entries are ignored, the manifest time does not go back.
  ASSERT_TRUE(ring.apply_revocations(kRoot.seal(manifest({kSig.entry(0, kMax, "revoked"), ServiceKey("s9", 9).entry()},
                                                         kNow - 100, kNow - 50)))
                  .ok());
  EXPECT_EQ(ring.manifest_iat(), kNow);
  EXPECT_TRUE(ring.keys()[0].revoked);
  EXPECT_EQ(ring.keys().size(), 1u);
  // A revoked kid the ring does not know is added revoked; a later issue time raises the manifest time.
  ASSERT_TRUE(ring.apply_revocations(kRoot.seal(manifest({other}, kNow + 100, kNow - 50))).ok());
  EXPECT_EQ(ring.manifest_iat(), kNow + 100);
  ASSERT_EQ(ring.keys().size(), 2u);
  EXPECT_TRUE(ring.keys()[1].revoked);
  expect_error(ring.apply_revocations(kSig.seal(manifest({other}))), K::UnknownKey, "not root-signed");
}

TEST(KeyRing, RevocationListOrder) {
  KeyRing ring = KeyRing({kRoot.anchor()}).with_sig({kSig.anchor(), kSig2.anchor()});
  CrlClaims first = crl({}, kNow);
  ASSERT_TRUE(ring.apply_crl(kSig.seal(first), kNow).ok());
  // The same issue time replaces the held list; an older one is refused and the list stays.
  CrlClaims same = crl({"old"}, kNow);
  ASSERT_TRUE(ring.apply_crl(kSig.seal(same), kNow).ok());
  EXPECT_EQ(ring.crl()->kids, std::vector<std::string>{"old"});
  auto older = ring.apply_crl(kSig.seal(crl({}, kNow - 1)), kNow);
  expect_error(older, K::StaleCrl, "older list");
  EXPECT_EQ(text(older.error()), "la CRL es anterior a la conocida");
  EXPECT_EQ(ring.crl()->kids, std::vector<std::string>{"old"});

  // Claims kid, version and the key's purpose.
  expect_error(ring.apply_crl(kSig.seal(crl({}, kNow + 1, kSig2)), kNow), K::KidMismatch, "kid mismatch");
  CrlClaims v2 = crl({}, kNow + 1);
  v2.v = 2;
  expect_error(ring.apply_crl(kSig.seal(v2), kNow), K::Version, "v2");
  expect_error(ring.apply_crl(kRoot.seal(crl({}, kNow + 1, kRoot)), kNow), K::UnknownKey, "root-signed list");
  EXPECT_EQ(ring.crl()->kids, std::vector<std::string>{"old"});
}

TEST(KeyRing, AKeyOnTheListSignsNothingThatIsBelieved) {
  KeyRing ring = KeyRing({kRoot.anchor()}).with_sig({kSig.anchor(), kSig2.anchor()});
  ASSERT_TRUE(verify_lease(kSig.seal(lease(kSig)), ring, kNow).ok());
  ASSERT_TRUE(verify_time(kSig.seal(time_token(kSig)), ring, kNow).ok());
  // s2 publishes a list that revokes s1.
  ASSERT_TRUE(ring.apply_crl(kSig2.seal(crl({"s1"}, kNow, kSig2)), kNow).ok());

  auto l = verify_lease(kSig.seal(lease(kSig)), ring, kNow);
  expect_error(l, K::RevokedKey, "lease");
  EXPECT_EQ(text(l.error()), "clave revocada por la CRL: s1");
  // The key is otherwise valid, but it cannot move the trusted clock ...
  expect_error(verify_time(kSig.seal(time_token(kSig, kNow + 86400)), ring, kNow), K::RevokedKey, "time");
  // ... nor publish a newer list that takes itself off.
  auto unrevoke = ring.apply_crl(kSig.seal(crl({}, kNow + 1)), kNow);
  expect_error(unrevoke, K::RevokedKey, "self-unrevoking list");
  EXPECT_EQ(ring.crl()->kids, std::vector<std::string>{"s1"});
  // verify_crl looks at the list the caller holds as well.
  CrlClaims held = crl({"s2"}, kNow, kSig);
  expect_error(verify_crl(kSig2.seal(crl({}, kNow + 1, kSig2)), KeyRing({kRoot.anchor()}).with_sig({kSig2.anchor()}),
                          kNow, &held),
               K::RevokedKey, "caller's list");
  // Records from the other key still verify.
  EXPECT_TRUE(verify_lease(kSig2.seal(lease(kSig2)), ring, kNow).ok());
  EXPECT_EQ(*verify_time(kSig2.seal(time_token(kSig2, kNow + 5)), ring, kNow), kNow + 5);
}

TEST(KeyRing, LeaseAndTimeChecks) {
  KeyRing ring = ring_with_sig();
  Lease good = lease(kSig);
  auto l = verify_lease(kSig.seal(good), ring, kNow);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(*l, good);

  Lease other_kid = good;
  other_kid.kid = "s2";
  expect_error(verify_lease(kSig.seal(other_kid), ring, kNow), K::KidMismatch, "lease kid");
  expect_error(verify_lease(kSig2.seal(lease(kSig2)), ring, kNow), K::UnknownKey, "unknown signer");
  expect_error(verify_lease(kSig.seal(time_token(kSig)), ring, kNow), K::Proto, "time token as lease");

  TimeClaims v2 = time_token(kSig);
  v2.v = 2;
  expect_error(verify_time(kSig.seal(v2), ring, kNow), K::Version, "time v2");
  expect_error(verify_time(kSig.seal(TimeClaims{1, kNow, "s2"}), ring, kNow), K::KidMismatch, "time kid");

  // A key outside its window signs nothing.
  ASSERT_TRUE(ring.apply_manifest(kRoot.seal(manifest({kSig.entry(kNow, kNow + 10)})), kNow).ok());
  EXPECT_TRUE(verify_time(kSig.seal(time_token(kSig)), ring, kNow + 10).ok());
  expect_error(verify_time(kSig.seal(time_token(kSig)), ring, kNow + 11), K::UnknownKey, "after exp");
  expect_error(verify_lease(kSig.seal(good), ring, kNow - 1), K::UnknownKey, "before nbf");
}

TEST(KeyRing, ErrorTexts) {
  EXPECT_EQ(text(TokenError::wrap(cose::Error::Signature)), "firma no válida");
  EXPECT_EQ(text(TokenError::unknown_key("k")), "clave desconocida o revocada: k");
  EXPECT_EQ(text(TokenError::of(K::Version)), "versión de claims no soportada");
  EXPECT_EQ(text(TokenError::of(K::KidMismatch)), "kid inconsistente");
}

}  // namespace
}  // namespace varko::proto
