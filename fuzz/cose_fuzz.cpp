// COSE_Sign1 parsing under both algorithms, then verification with fixed keys
// and strict decoding of the claims as a lease.
#include <cstdint>
#include <cstdlib>

#include "varko/proto/cose.hpp"
#include "varko/proto/lease.hpp"

namespace {

using namespace varko::proto;

// Any Ed25519 point and the P-256 generator: the signatures will not verify,
// but every step of the check runs.
constexpr std::uint8_t kEd25519Key[32] = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a,
};
constexpr std::uint8_t kP256Point[65] = {
    0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2,
    0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96,
    0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16,
    0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  for (std::int64_t alg : {cose::kAlgEd25519, cose::kAlgEs256}) {
    auto parsed = cose::Parsed::parse(in, alg);
    if (!parsed.ok()) continue;
    // A parsed message is exactly the writer's output for its parts.
    auto again = cose::envelope(parsed->protected_bytes, parsed->payload, parsed->signature);
    if (again.size() != size || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
    if (parsed->kid.empty()) std::abort();
    if (alg == cose::kAlgEd25519) {
      (void)parsed->verify_ed25519(kEd25519Key);
    } else {
      (void)parsed->verify_es256(kP256Point);
    }
    if (auto lease = parsed->claims<Lease>(); lease.ok()) {
      auto payload = cose::to_canonical(*lease);
      if (!payload.ok() || *payload != parsed->payload) std::abort();
    }
  }
  return 0;
}
