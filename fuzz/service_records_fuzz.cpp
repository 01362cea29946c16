// Decoding of every record the service signs or sends, and of signalling
// frames. The first input byte picks what the rest is read as. Whatever
// decodes must re-encode to exactly the bytes it came from.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varko/proto/cose.hpp"
#include "varko/proto/key_ring.hpp"
#include "varko/proto/keys.hpp"
#include "varko/proto/lease.hpp"
#include "varko/proto/signal.hpp"
#include "varko/proto/trust.hpp"

namespace {

using namespace varko;
using namespace varko::proto;

constexpr std::uint64_t kNow = 1'700'000'000;

template <class T>
void decode_and_compare(ByteView in) {
  auto r = cose::from_canonical<T>(in);
  if (!r) return;
  Bytes again = cose::encode(*r);
  if (again.size() != in.size() || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
}

Anchor anchor_from_seed(std::string kid, std::uint8_t seed_byte) {
  std::uint8_t seed[32], sk[64];
  std::fill(std::begin(seed), std::end(seed), seed_byte);
  Anchor a{std::move(kid), {}};
  crypto_sign_seed_keypair(a.key.data(), sk, seed);
  return a;
}

// A ring that trusts the keys the seed corpus is signed with: root "root"
// (seed bytes 1) and the signing key "s1" (seed bytes 2).
KeyRing seed_ring() { return KeyRing({anchor_from_seed("root", 1)}).with_sig({anchor_from_seed("s1", 2)}); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t pick = data[0];
  ByteView in(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (pick % 9) {
    case 0: {
      auto frame = read_service_frame(in);
      if (frame) decode_and_compare<Frame>(in);
      break;
    }
    case 1: decode_and_compare<KeyManifest>(in); break;
    case 2: decode_and_compare<CrlClaims>(in); break;
    case 3: decode_and_compare<TimeClaims>(in); break;
    case 4: decode_and_compare<Lease>(in); break;
    case 5: {
      // The payloads a signalling frame may carry, one by one.
      decode_and_compare<SigHelloOk>(in);
      decode_and_compare<SigError>(in);
      decode_and_compare<SigPending>(in);
      decode_and_compare<SigPong>(in);
      decode_and_compare<SigLease>(in);
      break;
    }
    case 6: {
      // Sealed service records through the ring, with and without a held list.
      static const KeyRing base = seed_ring();
      KeyRing ring = base;
      (void)verify_lease(in, ring, kNow);
      (void)verify_time(in, ring, kNow);
      (void)ring.apply_crl(in, kNow);
      (void)ring.apply_revocations(in);
      (void)ring.apply_manifest(in, kNow);
      (void)verify_lease(in, ring, kNow);
      break;
    }
    case 7: (void)nonce_time(text); break;
    case 8: {
      auto comma = text.find('\n');
      (void)Trust::parse(text.substr(0, comma),
                         comma == std::string_view::npos ? std::nullopt : std::optional(text.substr(comma + 1)));
      break;
    }
  }
  return 0;
}
