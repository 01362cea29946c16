// The service's grant for one session between a viewer and a host device.
//
// The service seals a lease as a COSE_Sign1 message with one of its Ed25519
// keys; devices only verify and decode it (Parsed::claims<Lease>), never make
// one. Decoding is strict: a map of exactly these twenty keys, each of its own
// type, in canonical order. Value rules (the words of authz and intent, the
// time window, the fingerprint lengths) are checked by the components that
// act on them, not here.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "varko/proto/canonical.hpp"

namespace varko::proto {

struct Lease {
  std::string sid;         // session identifier chosen by the service
  std::string org;         // organisation that issued the lease
  std::string viewer;      // dev_id of the viewing device
  std::string host;        // dev_id of the host device
  Bytes vfp;               // SHA-256 of the viewer certificate's SPKI (32 bytes when well formed)
  Bytes hfp;               // the same for the host
  std::string authz;       // "manual", "code", "password" or "org_policy"
  std::string intent;      // "control", "view" or "file"
  std::uint64_t iat = 0;   // issue time, Unix seconds
  std::uint64_t exp = 0;   // expiry, Unix seconds; iat < exp <= iat + 600
  std::uint64_t abs_exp = 0;  // absolute end of the session, 0 for none
  bool wm = false;         // passed on to the viewer unchanged
  std::uint64_t file_mb = 0;  // file budget in MiB, 0 for none
  std::uint64_t mon = 0;   // most monitors: 1..15, otherwise 16
  bool relay_only = false; // connect only through a TURN relay
  bool clipboard = false;  // clipboard text may be exchanged
  bool audio = false;
  std::string record;      // carried and compared on renewal
  std::string pool;        // carried and compared on renewal
  std::string kid;         // the sealing key; equals the protected header's kid

  static constexpr auto fields() {
    return std::tuple{
        field("sid", &Lease::sid),         field("org", &Lease::org),
        field("viewer", &Lease::viewer),   field("host", &Lease::host),
        field("vfp", &Lease::vfp),         field("hfp", &Lease::hfp),
        field("authz", &Lease::authz),     field("intent", &Lease::intent),
        field("iat", &Lease::iat),         field("exp", &Lease::exp),
        field("abs_exp", &Lease::abs_exp), field("wm", &Lease::wm),
        field("file_mb", &Lease::file_mb), field("mon", &Lease::mon),
        field("relay_only", &Lease::relay_only), field("clipboard", &Lease::clipboard),
        field("audio", &Lease::audio),     field("record", &Lease::record),
        field("pool", &Lease::pool),       field("kid", &Lease::kid),
    };
  }

  bool operator==(const Lease&) const = default;
};

// The codec of a lease is compiled once, in the library.
extern template struct Codec<Lease>;

}  // namespace varko::proto
