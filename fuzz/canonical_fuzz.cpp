// Strict decoding of canonical CBOR: a lease, and a generic value tree.
// Whatever decodes must encode back to exactly the input; a generic value
// must survive canonical form unchanged in meaning.
#include <cstdint>
#include <cstdlib>

#include "varko/proto/canonical.hpp"
#include "varko/proto/lease.hpp"

namespace {

using namespace varko::proto;

bool same(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);

  if (auto lease = cose::from_canonical<Lease>(in); lease.ok()) {
    auto again = cose::to_canonical(*lease);
    if (!again.ok() || !same(*again, in)) std::abort();
  }

  std::size_t consumed = 0;
  if (auto value = cbor::decode_value(in, &consumed)) {
    if (consumed > size) std::abort();
    // Writing and reading back gives the same tree; canonical form is stable.
    auto written = cose::encode_value(*value);
    auto back = cbor::decode_value(written);
    if (!back || !(*back == *value)) std::abort();
    auto canon = cose::canonicalize(*value);
    auto canon_bytes = cose::encode_value(canon);
    if (!same(cose::encode_value(cose::canonicalize(canon)), canon_bytes)) std::abort();
    // A strictly decoded value is its own canonical form.
    if (auto strict = cose::from_canonical<cbor::Value>(in); strict.ok()) {
      if (!same(canon_bytes, in)) std::abort();
    }
  }
  return 0;
}
