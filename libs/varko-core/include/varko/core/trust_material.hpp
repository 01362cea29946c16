// The service's key manifest and revocation list as a Core keeps them: the
// last manifest applied, the last list accepted and that list's ETag, stored
// in "trust.json" in the state folder so that a revocation learnt once holds
// at the next start even when the service cannot be reached then.
//
// At start the kept documents are applied to the key ring first, then both
// are fetched once from the service and applied; whatever changed is stored
// again. No failure here stops a start: each is a warning and the ring stays
// as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "varko/api/client.hpp"
#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"
#include "varko/core/error.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/signal/lease_verifier.hpp"

namespace varko::core {

inline constexpr const char* kTrustFile = "trust.json";

struct KeptTrust {
  std::optional<Bytes> manifest;   // the last key manifest applied
  std::optional<Bytes> crl;        // the last revocation list accepted
  std::optional<std::string> etag;  // that list's entity tag, without quotes
  friend bool operator==(const KeptTrust&, const KeptTrust&) = default;
};

// The kept material of the folder; nothing when the file is absent,
// unreadable or malformed.
KeptTrust load_trust(const std::filesystem::path& state_dir);
// Writes "trust.json" privately.
Result<void, CoreError> save_trust(const std::filesystem::path& state_dir, const KeptTrust& kept);

// Unix seconds that the ring's checks of validity windows use.
using UnixNow = std::function<std::uint64_t()>;

// Applies the kept material to `ring` (dropping what no longer verifies),
// then fetches the key manifest and the revocation list from the service and
// applies them; stores the kept material again when it changed. `kept` is
// left as stored.
rt::Task<void> bring_trust_up_to_date(api::ApiClient& api, signal::SharedKeyRing& ring,
                                      const std::filesystem::path& state_dir, KeptTrust& kept, UnixNow now);

}  // namespace varko::core
