// What the stand-in service knows, in memory: accounts and organisations
// from a small seed, and the devices, tokens and nonces it hands out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "varko/base/encoding.hpp"
#include "varko/base/fields.hpp"

namespace varko::service {

struct SeedAccount {
  std::string email;
  std::string password;
  std::optional<std::string> totp;  // the one-time code the account asks for
  std::string org;                  // the organisation it belongs to ("" for none)
  std::string role;                 // "admin", "member", ...
  static constexpr auto fields() {
    return std::tuple{field("email", &SeedAccount::email), field("password", &SeedAccount::password),
                      field("totp", &SeedAccount::totp), field("org", &SeedAccount::org),
                      field("role", &SeedAccount::role)};
  }
};

struct SeedEnrollToken {
  std::string token;
  std::string org;
  std::uint64_t uses = 1;
  // A device enrolled with it has unattended access on from the start.
  std::optional<bool> unattended;
  static constexpr auto fields() {
    return std::tuple{field("token", &SeedEnrollToken::token), field("org", &SeedEnrollToken::org),
                      field("uses", &SeedEnrollToken::uses), field("unattended", &SeedEnrollToken::unattended)};
  }
};

// The seed file: {"orgs":[…],"accounts":[…],"enroll_tokens":[…]}.
struct Seed {
  std::vector<std::string> orgs;
  std::vector<SeedAccount> accounts;
  std::vector<SeedEnrollToken> enroll_tokens;
  static constexpr auto fields() {
    return std::tuple{field("orgs", &Seed::orgs), field("accounts", &Seed::accounts),
                      field("enroll_tokens", &Seed::enroll_tokens)};
  }
};

// The seed the tests use when they give none: organisation "o1", the admin
// "ana@example.test" (password "clave-ana"), the member "beto@example.test"
// (password "clave-beto", one-time code "123456") and the enrolment token
// "enrol-o1" with five uses.
Seed test_seed();

struct Device {
  std::string dev_id;
  Bytes spki;
  std::uint64_t display_id = 0;
  std::string org;  // "" until enrolled
  bool unattended = false;
  std::optional<std::string> hostname;
  std::optional<std::string> os_version;
  std::string platform;
  // What the organisation's device list shows besides the above.
  std::optional<std::string> alias;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  bool online = false;
  std::optional<std::string> last_connected_at;  // ISO 8601 text
};

// One entry of an account's address book.
struct Contact {
  std::uint64_t display_id = 0;
  std::string name;
};

struct AccessToken {
  std::string email;
  std::optional<std::string> dev_id;  // the device it is bound to
  std::uint64_t expires = 0;          // Unix seconds; refused from then on

  bool live(std::uint64_t now) const { return now < expires; }
};

struct RefreshToken {
  std::string email;
  std::string dev_id;  // bound device ("" before binding)
};

// A pairing code the service issued to a device, and its claim by an
// organisation once someone typed it into the console.
struct Pairing {
  std::string code;
  std::uint64_t exp = 0;  // Unix seconds
  std::string org;        // "" until claimed
  std::string org_name;
  std::string by;
};

struct State {
  Seed seed;
  std::map<std::string, Device> devices;             // by dev_id
  std::map<std::string, AccessToken> access_tokens;  // by token
  std::map<std::string, RefreshToken> refresh_tokens;
  std::set<std::string> nonces;       // handed out in VK-Nonce, not yet used
  std::map<std::string, std::string> grant_nonces;  // for local grants, not yet used: nonce -> organisation
  std::set<std::string> seen_jti;      // proofs already accepted
  std::map<std::string, Pairing> pairings;  // by dev_id
  std::uint64_t next_display_id = 100000001;
  // The organisation's views, per account (e-mail): favourite devices
  // (dev_id) and the address book in the order entries were added.
  std::map<std::string, std::set<std::string>> favorites;
  std::map<std::string, std::vector<Contact>> contacts;
  // The recent sessions of each organisation, newest first, as the JSON
  // objects the service lists (tests put them here).
  std::map<std::string, std::vector<std::string>> org_sessions;
};

}  // namespace varko::service
