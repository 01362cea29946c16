// A stand-in for the agent's side of its files, on a test's data folder: it
// claims a waiting request by renaming it to a private name, reads and
// deletes it, carries it out as the agent would, and answers in its status
// (request_id, request_error), which it publishes by an atomic rename. The
// test decides when the agent runs a cycle, so silence is simply not
// running one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "setup_testing.hpp"
#include "varko/base/files.hpp"
#include "varko/base/json.hpp"
#include "varko/base/json_write.hpp"

namespace varko::setup::fixture {

struct TakenRequest {
  std::optional<std::uint64_t> id;
  std::string op;
  std::optional<std::string> org;
  std::optional<std::string> session;
  std::optional<std::string> password;

  static constexpr auto fields() {
    return std::tuple{field("id", &TakenRequest::id), field("op", &TakenRequest::op),
                      field("org", &TakenRequest::org), field("session", &TakenRequest::session),
                      field("password", &TakenRequest::password)};
  }
};

class FakeAgent {
 public:
  FakeAgent(std::filesystem::path data, const FakeClock& clock) : data_(std::move(data)), clock_(clock) {
    std::filesystem::create_directories(data_);
  }

  // What the agent publishes.
  std::string device = "online";
  std::optional<std::string> displayId = "123456789";
  std::optional<std::string> enrollment;
  bool hasPassword = false;
  std::optional<std::pair<bool, bool>> permissions = std::make_pair(true, true);
  struct PairingView {
    std::string state;
    std::optional<std::string> code;
    std::uint64_t exp = 0;
    std::optional<std::string> org, orgName, by, error;
  };
  std::optional<PairingView> pairing;
  std::uint64_t requestId = 0;
  std::optional<std::string> requestError;

  // How it carries the requests out.
  std::string nextCode = "12345678";
  std::optional<std::string> acceptError;  // pair_accept fails with it
  std::optional<std::string> passwordError;  // set_password fails with it

  std::vector<std::string> taken;  // "op" or "op org" of every request taken

  // Claims the waiting request: none when there is none or it is invalid.
  std::optional<TakenRequest> claim() {
    const auto file = data_ / "request.json";
    const auto mine = data_ / ".request-taken";
    if (std::rename(file.c_str(), mine.c_str()) != 0) return std::nullopt;
    std::string text = readText(mine);
    std::filesystem::remove(mine);
    json::ReadOptions o;
    o.open_records = true;
    auto r = json::read<TakenRequest>(text, o);
    if (!r) return std::nullopt;
    taken.push_back(r->op + (r->org ? " " + *r->org : std::string()));
    return std::move(*r);
  }

  // Carries a claimed request out: its effect, then its answer.
  void carryOut(const TakenRequest& r) {
    std::optional<std::string> error;
    if (r.op == "pair_start") {
      pairing = PairingView{"waiting", nextCode, static_cast<std::uint64_t>(clock_.unixSeconds() + 900), {}, {}, {}, {}};
    } else if (r.op == "pair_accept") {
      if (acceptError) {
        pairing = PairingView{"error", {}, 0, {}, {}, {}, acceptError};
        error = acceptError;
      } else {
        pairing = PairingView{"done", {}, 0, r.org, {}, {}, {}};
        enrollment = "org=" + r.org.value_or("") + " desatendido=false";
        hasPassword = true;
      }
    } else if (r.op == "pair_reject") {
      pairing.reset();
    } else if (r.op == "set_password") {
      error = passwordError;
      if (!error) hasPassword = true;
    } else if (r.op != "ask_permissions") {
      error = "unknown_request";
    }
    publish();
    requestId = r.id.value_or(0);
    requestError = error;
    publish();
  }

  // One cycle of the control task.
  bool cycle() {
    auto r = claim();
    if (!r) return false;
    carryOut(*r);
    return true;
  }

  // The code was entered by someone of an organisation.
  void claimedBy(const std::string& org, const std::string& orgName, const std::string& by) {
    pairing->state = "claimed";
    pairing->org = org;
    pairing->orgName = orgName;
    pairing->by = by;
    publish();
  }

  void publish() const {
    std::string s = "{\n  \"device\": " + q(device) + ",\n  \"display_id\": " + oq(displayId) +
                    ",\n  \"dev_id\": null,\n  \"enrollment\": " + oq(enrollment) +
                    ",\n  \"has_password\": " + (hasPassword ? "true" : "false") + ",\n  \"helper\": true";
    s += ",\n  \"pairing\": ";
    if (pairing) {
      s += "{\"state\": " + q(pairing->state) + ", \"code\": " + oq(pairing->code) +
           ", \"exp\": " + std::to_string(pairing->exp) + ", \"org\": " + oq(pairing->org) +
           ", \"org_name\": " + oq(pairing->orgName) + ", \"by\": " + oq(pairing->by) +
           ", \"error\": " + oq(pairing->error) + "}";
    } else {
      s += "null";
    }
    s += ",\n  \"permissions\": ";
    s += permissions ? std::string("{\"screen\": ") + (permissions->first ? "true" : "false") +
                           ", \"input\": " + (permissions->second ? "true" : "false") + "}"
                     : std::string("null");
    s += ",\n  \"request_id\": " + std::to_string(requestId) + ",\n  \"request_error\": " + oq(requestError) +
         ",\n  \"error\": null,\n  \"sessions\": []\n}";
    (void)fs::replace_file(data_ / "status.json", as_bytes(s), 0600);
  }

 private:
  static std::string q(const std::string& s) {
    std::string out;
    json::write_string(out, s);
    return out;
  }
  static std::string oq(const std::optional<std::string>& s) { return s ? q(*s) : "null"; }

  std::filesystem::path data_;
  const FakeClock& clock_;
};

}  // namespace varko::setup::fixture
