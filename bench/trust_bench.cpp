// verify_lease per second (parse, key lookup, Ed25519, strict decoding of the
// claims, kid check) beside a bare libsodium Ed25519 verification of the same
// signed bytes: the ratio of the two is our overhead on top of the signature.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <optional>

#include "varko/base/encoding.hpp"
#include "varko/proto/cose.hpp"
#include "varko/proto/testing/service_key.hpp"
#include "varko/proto/key_ring.hpp"

namespace {

using namespace varko;
using namespace varko::proto;

constexpr std::uint64_t kNow = 1'700'000'000;

struct Fixture {
  testing::ServiceKey key{"s1", 7};
  Anchor sig = key.anchor();
  Bytes message;      // the sealed lease
  Bytes signed_data;  // what its signature covers
  cose::Signature signature{};
  KeyRing ring{{}};

  Fixture() {
    Lease l;
    l.sid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    l.org = "org_12345";
    l.viewer = "dv_aaaaaaaaaaaaaaaaaaaaaaaaaa";
    l.host = "dv_bbbbbbbbbbbbbbbbbbbbbbbbbb";
    l.vfp = Bytes(32, 1);
    l.hfp = Bytes(32, 2);
    l.authz = "manual";
    l.intent = "control";
    l.iat = kNow;
    l.exp = kNow + 600;
    l.file_mb = 512;
    l.clipboard = true;
    l.record = "none";
    l.pool = "eu-1";
    l.kid = sig.kid;
    message = key.seal(l);
    auto parsed = cose::Parsed::parse(message, cose::kAlgEd25519);
    signed_data = parsed->signed_data();
    signature = parsed->signature;
    // A ring of a realistic size: the signing key behind a few others.
    std::vector<Anchor> anchors;
    for (int i = 0; i < 4; ++i) anchors.push_back(Anchor{"old" + std::to_string(i), sig.key});
    anchors.push_back(sig);
    ring = KeyRing({Anchor{"root", sig.key}}).with_sig(anchors);
    if (!verify_lease(message, ring, kNow)) std::abort();
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_VerifyLease(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto lease = verify_lease(f.message, f.ring, kNow);
    benchmark::DoNotOptimize(lease);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyLease);

// The reference: libsodium alone over the bytes the lease's signature covers.
void BM_BareEd25519Verify(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(f.signature.data(), f.signed_data.data(), f.signed_data.size(),
                                         f.sig.key.data());
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEd25519Verify);

}  // namespace

BENCHMARK_MAIN();
