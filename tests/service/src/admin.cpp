// The fault switches of the stand-in as an endpoint, for tests that run the
// service in its own process: POST "/_admin/faults" with the bearer token of
// the info file and a JSON body
//   {"canned":[{"status":503,"body":"{}","headers":[["Retry-After","120"]],
//               "nonce":true,"hang":false}],
//    "omit_nonce":false,"fixed_nonce":"…","date_skew":0,"unpinned_key":false}
// where every member may be left out. Canned answers are added after those
// already waiting; the other switches replace their current value. The
// endpoint itself is never answered by a canned answer.
//
// POST "/_admin/pairing/claim" with the same token and
//   {"code":"123456","org":"o1","org_name":"Org Uno","by":"ana@example.test"}
// claims a pairing code for an organisation, as a person of it does in the
// console (org_name and by may be left out); 404 {"error":"pairing_not_found"}
// for a code the service did not issue or that expired.
#include <vector>

#include "varko/base/json.hpp"
#include "varko/base/secret.hpp"
#include "varko/service/service.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace varko::service {
namespace {

struct CannedBody {
  std::uint16_t status = 200;
  std::optional<std::string> body;
  std::optional<std::vector<std::vector<std::string>>> headers;
  std::optional<bool> nonce;
  std::optional<bool> hang;
  static constexpr auto fields() {
    return std::tuple{field("status", &CannedBody::status), field("body", &CannedBody::body),
                      field("headers", &CannedBody::headers), field("nonce", &CannedBody::nonce),
                      field("hang", &CannedBody::hang)};
  }
};

struct FaultsBody {
  std::optional<std::vector<CannedBody>> canned;
  std::optional<bool> omit_nonce;
  std::optional<std::string> fixed_nonce;
  std::optional<std::int64_t> date_skew;
  std::optional<bool> unpinned_key;
  static constexpr auto fields() {
    return std::tuple{field("canned", &FaultsBody::canned), field("omit_nonce", &FaultsBody::omit_nonce),
                      field("fixed_nonce", &FaultsBody::fixed_nonce), field("date_skew", &FaultsBody::date_skew),
                      field("unpinned_key", &FaultsBody::unpinned_key)};
  }
};

struct ClaimBody {
  std::string code;
  std::string org;
  std::optional<std::string> org_name;
  std::optional<std::string> by;
  static constexpr auto fields() {
    return std::tuple{field("code", &ClaimBody::code), field("org", &ClaimBody::org),
                      field("org_name", &ClaimBody::org_name), field("by", &ClaimBody::by)};
  }
};

}  // namespace

void Service::present_unpinned_key() { server_->set_leaf(server_->ca().issue()); }

void install_admin(Service& svc) {
  Service* self = &svc;
  const std::string expected = "Bearer " + svc.admin_token();
  svc.server().route(http::verb::post, "/_admin/faults", [self, expected](const Request& req) -> rt::Task<Response> {
    std::string given(req[http::field::authorization]);
    if (!constant_time_equal(as_bytes(given), as_bytes(expected))) {
      co_return json_response(http::status::unauthorized, R"({"error":"admin_token"})");
    }
    auto body = json::read<FaultsBody>(req.body());
    if (!body) co_return json_response(http::status::bad_request, R"({"error":"invalid_request"})");
    for (const auto& c : body->canned.value_or(std::vector<CannedBody>{})) {
      for (const auto& h : c.headers.value_or(std::vector<std::vector<std::string>>{})) {
        if (h.size() != 2) co_return json_response(http::status::bad_request, R"({"error":"invalid_request"})");
      }
    }
    self->with_faults([&](Faults& f) {
      for (auto& c : body->canned.value_or(std::vector<CannedBody>{})) {
        Canned out{c.status, c.body.value_or(""), {}, c.nonce.value_or(true), c.hang.value_or(false)};
        for (auto& h : c.headers.value_or(std::vector<std::vector<std::string>>{})) out.headers.emplace_back(h[0], h[1]);
        f.canned.push_back(std::move(out));
      }
      if (body->omit_nonce) f.omit_nonce = *body->omit_nonce;
      if (body->fixed_nonce) f.fixed_nonce = *body->fixed_nonce;
      if (body->date_skew) f.date_skew = *body->date_skew;
    });
    if (body->unpinned_key.value_or(false)) self->present_unpinned_key();
    co_return json_response(http::status::ok, "{}");
  });
  svc.server().route(http::verb::post, "/_admin/pairing/claim",
                     [self, expected](const Request& req) -> rt::Task<Response> {
                       std::string given(req[http::field::authorization]);
                       if (!constant_time_equal(as_bytes(given), as_bytes(expected))) {
                         co_return json_response(http::status::unauthorized, R"({"error":"admin_token"})");
                       }
                       auto body = json::read<ClaimBody>(req.body());
                       if (!body) co_return json_response(http::status::bad_request, R"({"error":"invalid_request"})");
                       std::string name = body->org_name.value_or(body->org);
                       if (!self->claim_pairing(body->code, body->org, std::move(name), body->by.value_or(""))) {
                         co_return json_response(http::status::not_found, R"({"error":"pairing_not_found"})");
                       }
                       co_return json_response(http::status::ok, "{}");
                     });
}

}  // namespace varko::service
