// The key manifest and revocation list at start-up, against the service
// stand-in over loopback HTTPS: what is fetched, sent, applied to the key
// ring and kept in "trust.json" for the next start, also when the service
// answers 304, refuses, leaves out its ETag or cannot be reached.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "varko/core/trust_material.hpp"
#include "varko/device/software_key.hpp"
#include "varko/proto/key_ring.hpp"
#include "varko/proto/keys.hpp"
#include "varko/service/service.hpp"
#include "varko/service/signing_key.hpp"
#include "varko/tls/pinned.hpp"

namespace varko::core {
namespace {

// What the folder holds before the run.
enum class Kept : std::uint8_t {
  None,
  Fetched,          // what an earlier start fetched
  FetchedRevoking,  // what an earlier start fetched while the service revoked the spare key
  BadCrl,           // as Fetched, with a list that no longer verifies
};
// How the service revokes the spare signing key during the run.
enum class Revokes : std::uint8_t { None, Manifest, Crl };
// The kept document after the run.
enum class Doc : std::uint8_t { Before, Fresh };

struct TrustCase {
  const char* name;
  Kept kept = Kept::None;
  bool later = true;  // the service's clock moved on: its documents differ from the kept ones
  bool reachable = true;
  Revokes revokes = Revokes::None;
  bool bad_manifest = false;      // the manifest answer does not verify
  bool crl_without_etag = false;  // the list answer has no ETag header
  // Expected.
  bool sends_etag = false;  // the list request carries the kept ETag
  Doc manifest = Doc::Fresh;
  Doc crl = Doc::Fresh;
  bool spare_revoked_by_manifest = false;
  bool spare_revoked_by_crl = false;
};

const TrustCase kCases[] = {
    {.name = "NothingKept"},
    // Within the same second the service's documents are the kept ones, byte
    // for byte.
    {.name = "SameListAnswered304", .kept = Kept::Fetched, .later = false, .sends_etag = true,
     .manifest = Doc::Before, .crl = Doc::Before},
    {.name = "NewerListReplacesKept", .kept = Kept::Fetched, .sends_etag = true},
    {.name = "RefusedManifestKeepsKept", .kept = Kept::Fetched, .bad_manifest = true, .sends_etag = true,
     .manifest = Doc::Before},
    {.name = "ListWithoutEtagClearsIt", .kept = Kept::Fetched, .crl_without_etag = true, .sends_etag = true},
    {.name = "UnreachableKeepsKept", .kept = Kept::Fetched, .reachable = false, .manifest = Doc::Before,
     .crl = Doc::Before},
    {.name = "BadKeptListDropped", .kept = Kept::BadCrl, .later = false, .sends_etag = false,
     .manifest = Doc::Before},
    {.name = "ManifestRevokesSpareKey", .kept = Kept::None, .revokes = Revokes::Manifest,
     .spare_revoked_by_manifest = true},
    {.name = "ListRevokesSpareKey", .kept = Kept::None, .revokes = Revokes::Crl, .spare_revoked_by_crl = true},
    {.name = "KeptRevocationsHoldOffline", .kept = Kept::FetchedRevoking, .reachable = false,
     .manifest = Doc::Before, .crl = Doc::Before, .spare_revoked_by_manifest = true, .spare_revoked_by_crl = true},
};

class TrustTable : public ::testing::TestWithParam<TrustCase> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("varko-confianza-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                                     "-" + GetParam().name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "estado");
    std::filesystem::permissions(dir_ / "estado", std::filesystem::perms::owner_all);
    t0_ = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count()) -
          100;
    clock_->store(t0_);
    svc_ = service::Service::start(rt_.executor(),
                                   service::Service::Options{dir_, std::nullopt, [c = clock_] { return c->load(); }});
    key_ = *device::open_device_key(dir_ / "estado");
    tls_ = *tls::Pinned::with(*tls::parse_pins(svc_->pin()), svc_->ca_file());
  }
  void TearDown() override {
    rt_.block_on(svc_->stop());
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<api::ApiClient> api(bool reachable) {
    return *api::ApiClient::with_tls(rt_.executor(), reachable ? svc_->api_url() : "https://127.0.0.1:1", key_, *tls_);
  }
  proto::KeyRing anchors() const {
    proto::Trust trust{{svc_->root_key().anchor()}, {svc_->sig_key().anchor(), spare_.anchor()}};
    return trust.ring();
  }
  // One start's trust step; the ring it leaves.
  proto::KeyRing run(KeptTrust& kept, bool reachable) {
    signal::SharedKeyRing ring(anchors());
    auto client = api(reachable);
    const std::uint64_t now = clock_->load();
    rt_.block_on(bring_trust_up_to_date(*client, ring, dir_ / "estado", kept, [now] { return now; }));
    return ring.read([](const proto::KeyRing& k) { return k; });
  }
  void revoke(Revokes r) {
    svc_->with_faults([&](service::Faults& f) {
      f.manifest_revokes.clear();
      f.crl_revokes.clear();
      if (r == Revokes::Manifest) f.manifest_revokes.push_back(spare_.anchor());
      if (r == Revokes::Crl) f.crl_revokes.push_back(spare_.kid());
    });
  }
  static std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

  rt::Runtime rt_{2, 1};
  std::filesystem::path dir_;
  std::shared_ptr<std::atomic<std::uint64_t>> clock_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t t0_ = 0;
  std::unique_ptr<service::Service> svc_;
  device::DeviceKeyHandle key_;
  std::optional<tls::Pinned> tls_;
  service::SigningKey spare_{"sig-reserva"};
};

TEST_P(TrustTable, FetchedAppliedAndKept) {
  const TrustCase& c = GetParam();
  KeptTrust kept;
  if (c.kept != Kept::None) {
    if (c.kept == Kept::FetchedRevoking) {
      svc_->with_faults([&](service::Faults& f) {
        f.manifest_revokes.push_back(spare_.anchor());
        f.crl_revokes.push_back(spare_.kid());
      });
    }
    (void)run(kept, true);
    revoke(Revokes::None);
    ASSERT_TRUE(kept.manifest && kept.crl && kept.etag) << "an earlier start kept both documents";
    if (c.kept == Kept::BadCrl) kept.crl = Bytes{0xa0};
    ASSERT_TRUE(save_trust(dir_ / "estado", kept).ok());
  }
  const KeptTrust before = kept;
  if (c.later) clock_->store(t0_ + 1);
  revoke(c.revokes);
  if (c.bad_manifest) svc_->push_canned(service::Canned{200, "no es un manifiesto", {}, true, false});
  if (c.crl_without_etag) {
    proto::KeyManifest m;
    m.v = 1;
    m.iat = t0_ + 1;
    m.exp = t0_ + 1000;
    proto::CrlClaims l;
    l.v = 1;
    l.iat = t0_ + 1;
    l.exp = t0_ + 1000;
    l.kid = svc_->sig_key().kid();
    svc_->push_canned(service::Canned{200, text_of(svc_->root_key().seal(m)), {}, true, false});
    svc_->push_canned(service::Canned{200, text_of(svc_->sig_key().seal(l)), {}, true, false});
  }
  const auto seen_before = svc_->seen().size();

  auto ring = run(kept, c.reachable);

  // What went out.
  auto seen = svc_->seen();
  std::vector<service::Seen> sent(seen.begin() + static_cast<std::ptrdiff_t>(seen_before), seen.end());
  if (c.reachable) {
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/v1/keys/manifest");
    EXPECT_EQ(sent[1].target, "/v1/crl");
    EXPECT_TRUE(sent[0].authorization.empty() && sent[0].pop.empty()) << "the downloads carry no credentials";
    if (c.sends_etag) {
      ASSERT_TRUE(before.etag);
      EXPECT_EQ(sent[1].if_none_match, "\"" + *before.etag + "\"");
    } else {
      EXPECT_EQ(sent[1].if_none_match, "");
    }
  } else {
    EXPECT_TRUE(sent.empty());
  }

  // What is kept now, in memory and in the folder.
  ASSERT_TRUE(kept.manifest);
  ASSERT_TRUE(kept.crl);
  if (c.manifest == Doc::Before) {
    EXPECT_EQ(kept.manifest, before.manifest);
  } else {
    EXPECT_NE(kept.manifest, before.manifest);
  }
  if (c.crl == Doc::Before) {
    EXPECT_EQ(kept.crl, before.crl);
    EXPECT_EQ(kept.etag, before.etag);
  } else {
    EXPECT_NE(kept.crl, before.crl);
    if (c.crl_without_etag) {
      EXPECT_FALSE(kept.etag);
    } else {
      ASSERT_TRUE(kept.etag);
      EXPECT_EQ(kept.etag->find('"'), std::string::npos) << "the quotes are taken off";
    }
  }
  EXPECT_EQ(load_trust(dir_ / "estado"), kept);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "estado" / kTrustFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What the ring believes.
  ASSERT_TRUE(ring.crl()) << "a list is held";
  EXPECT_GE(ring.manifest_iat(), t0_);
  EXPECT_EQ(!ring.key(spare_.kid(), proto::kPurposeSig, clock_->load()).ok(), c.spare_revoked_by_manifest);
  EXPECT_EQ(ring.crl()->revokes(spare_.kid()), c.spare_revoked_by_crl);
  EXPECT_TRUE(ring.key(svc_->sig_key().kid(), proto::kPurposeSig, clock_->load()).ok());
}

INSTANTIATE_TEST_SUITE_P(StartUp, TrustTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TrustCase>& i) { return std::string(i.param.name); });

TEST(TrustFile, MalformedOrAbsentIsNothing) {
  const auto dir = std::filesystem::temp_directory_path() / ("varko-confianza-fichero-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_EQ(load_trust(dir), KeptTrust{});
  std::ofstream(dir / kTrustFile) << R"({"manifest":7})";
  EXPECT_EQ(load_trust(dir), KeptTrust{});
  std::ofstream(dir / kTrustFile) << R"({"crl":"AQID","crl_etag":"abc","otra":1})";
  EXPECT_EQ(load_trust(dir), (KeptTrust{std::nullopt, Bytes{1, 2, 3}, std::string("abc")}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varko::core
