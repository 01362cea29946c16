// The stand-in's organisation API, what the app's screens read and change:
// the account's organisations, the organisation's device list (filtered,
// sorted and paged by an opaque cursor), device names, icons and colours,
// favourites and the address book of the signed-in account, the recent
// sessions and the fleet summary. Every call needs a live access token of a
// member of the organisation named in the path.
#include <algorithm>
#include <charconv>

#include "varko/base/json.hpp"
#include "varko/base/json_write.hpp"
#include "varko/service/service.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace varko::service {
namespace {

constexpr std::string_view kOrgPrefix = "/v1/org/";
constexpr std::size_t kPageMax = 100;

Response error_answer(http::status status, std::string_view code) {
  std::string body;
  json::write_string(body, code);
  return json_response(status, "{\"error\":" + body + "}");
}

Response no_content() {
  Response res{http::status::no_content, 11};
  return res;
}

Response json_value(const json::Value& v) {
  std::string body;
  json::write_value(body, v);
  return json_response(http::status::ok, std::move(body));
}

// Percent-decoding of one path segment or query value; none when malformed.
std::optional<std::string> decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      unsigned v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec != std::errc() || p != s.data() + i + 3) return std::nullopt;
      out += static_cast<char>(v);
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    auto name = decode(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : decode(pair.substr(eq + 1), true);
    if (name && value) out[*name] = *value;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string bearer_of(const Request& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return {};
  std::string_view v = it->value();
  if (v.substr(0, 7) != "Bearer ") return {};
  return std::string(v.substr(7));
}

// The signed-in account of a request, under the caller's lock; none when the
// token is missing, unknown or expired.
const SeedAccount* caller(Shared& sh, const Request& req) {
  auto it = sh.state.access_tokens.find(bearer_of(req));
  if (it == sh.state.access_tokens.end() || !it->second.live(sh.now())) return nullptr;
  for (const auto& a : sh.state.seed.accounts) {
    if (a.email == it->second.email) return &a;
  }
  return nullptr;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string name_of(const Device& d) {
  if (d.alias && !d.alias->empty()) return *d.alias;
  if (d.hostname) return *d.hostname;
  return std::to_string(d.display_id);
}

json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value::string(*s) : json::Value::null();
}

json::Value device_json(const Device& d, bool favorite) {
  json::Value v = json::Value::object();
  v.insert("display_id", json::Value::number(std::to_string(d.display_id)));
  v.insert("dev_id", json::Value::string(d.dev_id));
  v.insert("platform", json::Value::string(d.platform));
  v.insert("online", json::Value::boolean(d.online));
  v.insert("alias", opt_text(d.alias));
  v.insert("icon", opt_text(d.icon));
  v.insert("color", opt_text(d.color));
  v.insert("favorite", json::Value::boolean(favorite));
  v.insert("hostname", opt_text(d.hostname));
  if (d.last_connected_at) v.insert("last_connected_at", json::Value::string(*d.last_connected_at));
  return v;
}

// Code points of a UTF-8 text.
std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

struct Org {
  Shared& sh;
  const SeedAccount& who;
  const std::string& org;
  const Request& req;
};

Response devices(Org& o) {
  auto q = query_of(o.req.target());
  std::size_t limit = 40;
  if (auto it = q.find("limit"); it != q.end()) {
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
    if (ec != std::errc() || p != it->second.data() + it->second.size() || n == 0) {
      return error_answer(http::status::bad_request, "invalid_request");
    }
    limit = std::min(n, kPageMax);
  }
  const auto& favs = o.sh.state.favorites[o.who.email];
  std::vector<const Device*> list;
  for (const auto& [id, d] : o.sh.state.devices) {
    if (d.org != o.org) continue;
    if (auto it = q.find("q"); it != q.end()) {
      const std::string needle = lower(it->second);
      if (lower(name_of(d)).find(needle) == std::string::npos &&
          std::to_string(d.display_id).find(needle) == std::string::npos) {
        continue;
      }
    }
    if (auto it = q.find("platform"); it != q.end() && d.platform != it->second) continue;
    if (q.count("favorite") != 0 && q["favorite"] == "true" && favs.count(d.dev_id) == 0) continue;
    if (q.count("status") != 0 && q["status"] == "online" && !d.online) continue;
    if (q.count("recent") != 0 && q["recent"] == "true" && !d.last_connected_at) continue;
    list.push_back(&d);
  }
  if (q["sort"] == "name") {
    std::stable_sort(list.begin(), list.end(),
                     [](const Device* a, const Device* b) { return lower(name_of(*a)) < lower(name_of(*b)); });
  } else {
    std::stable_sort(list.begin(), list.end(),
                     [](const Device* a, const Device* b) { return a->display_id < b->display_id; });
  }
  std::size_t start = 0;
  if (auto it = q.find("cursor"); it != q.end()) {
    auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), start);
    if (ec != std::errc() || p != it->second.data() + it->second.size() || start > list.size()) {
      return error_answer(http::status::bad_request, "invalid_cursor");
    }
  }
  const std::size_t end = std::min(list.size(), start + limit);
  json::Value items = json::Value::array();
  for (std::size_t i = start; i < end; ++i) items.push(device_json(*list[i], favs.count(list[i]->dev_id) != 0));
  json::Value v = json::Value::object();
  v.insert("devices", std::move(items));
  v.insert("total", json::Value::number(std::to_string(list.size())));
  v.insert("next_cursor", end < list.size() ? json::Value::string(std::to_string(end)) : json::Value::null());
  return json_value(v);
}

Device* device_of(Org& o, const std::string& dev_id) {
  auto it = o.sh.state.devices.find(dev_id);
  if (it == o.sh.state.devices.end() || it->second.org != o.org) return nullptr;
  return &it->second;
}

std::optional<std::optional<std::string>> text_or_null(const json::Value& body, std::string_view name, bool& bad) {
  const json::Value* v = body.find(name);
  if (v == nullptr) return std::nullopt;
  if (v->is(json::Value::Kind::Null)) return std::optional<std::string>();
  if (!v->is(json::Value::Kind::String)) {
    bad = true;
    return std::nullopt;
  }
  return std::optional<std::string>(v->as_string());
}

Response edit_device(Org& o, const std::string& dev_id) {
  Device* d = device_of(o, dev_id);
  if (d == nullptr) return error_answer(http::status::not_found, "device_not_found");
  if (o.who.role != "admin") return error_answer(http::status::forbidden, "role_forbidden");
  auto body = json::parse(o.req.body());
  if (!body || !body->is(json::Value::Kind::Object)) return error_answer(http::status::bad_request, "invalid_request");
  bool bad = false;
  auto alias = text_or_null(*body, "alias", bad);
  auto icon = text_or_null(*body, "icon", bad);
  auto color = text_or_null(*body, "color", bad);
  if (bad) return error_answer(http::status::bad_request, "invalid_request");
  if (alias && *alias) {
    if (code_points(**alias) > 64) return error_answer(http::status::bad_request, "invalid_alias");
    for (const auto& [id, other] : o.sh.state.devices) {
      if (id != dev_id && other.org == o.org && other.alias && lower(*other.alias) == lower(**alias)) {
        return error_answer(http::status::conflict, "alias_taken");
      }
    }
  }
  if (alias) d->alias = *alias;
  if (icon) d->icon = *icon;
  if (color) d->color = *color;
  return json_value(device_json(*d, o.sh.state.favorites[o.who.email].count(dev_id) != 0));
}

Response favorite(Org& o, const std::string& dev_id) {
  if (device_of(o, dev_id) == nullptr) return error_answer(http::status::not_found, "device_not_found");
  auto& favs = o.sh.state.favorites[o.who.email];
  if (o.req.method() == http::verb::put) {
    favs.insert(dev_id);
  } else {
    favs.erase(dev_id);
  }
  return no_content();
}

Response contacts(Org& o) {
  json::Value items = json::Value::array();
  for (const auto& c : o.sh.state.contacts[o.who.email]) {
    json::Value v = json::Value::object();
    v.insert("display_id", json::Value::number(std::to_string(c.display_id)));
    v.insert("name", json::Value::string(c.name));
    items.push(std::move(v));
  }
  json::Value v = json::Value::object();
  v.insert("contacts", std::move(items));
  return json_value(v);
}

Response contact(Org& o, const std::string& id_text) {
  std::uint64_t id = 0;
  auto [p, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (ec != std::errc() || p != id_text.data() + id_text.size() || id_text.size() != 9 || id_text[0] == '0') {
    return error_answer(http::status::bad_request, "invalid_display_id");
  }
  auto& book = o.sh.state.contacts[o.who.email];
  auto it = std::find_if(book.begin(), book.end(), [&](const Contact& c) { return c.display_id == id; });
  if (o.req.method() == http::verb::delete_) {
    if (it != book.end()) book.erase(it);
    return no_content();
  }
  auto body = json::parse(o.req.body());
  const json::Value* name = body && body->is(json::Value::Kind::Object) ? body->find("name") : nullptr;
  if (name == nullptr || !name->is(json::Value::Kind::String)) return error_answer(http::status::bad_request, "invalid_name");
  const std::string& value = name->as_string();
  const auto n = code_points(value);
  if (n == 0 || n > 64) return error_answer(http::status::bad_request, "invalid_name");
  if (it != book.end()) {
    it->name = value;
  } else {
    book.push_back(Contact{id, value});
  }
  return no_content();
}

Response sessions(Org& o) {
  auto q = query_of(o.req.target());
  std::size_t limit = 10;
  if (auto it = q.find("limit"); it != q.end()) {
    auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), limit);
    if (ec != std::errc() || p != it->second.data() + it->second.size()) {
      return error_answer(http::status::bad_request, "invalid_request");
    }
  }
  std::string body = "{\"sessions\":[";
  const auto& list = o.sh.state.org_sessions[o.org];
  for (std::size_t i = 0; i < list.size() && i < limit; ++i) {
    if (i != 0) body += ',';
    body += list[i];
  }
  body += "]}";
  return json_response(http::status::ok, std::move(body));
}

Response summary(Org& o) {
  std::uint64_t total = 0, online = 0, unattended = 0, active = 0;
  for (const auto& [id, d] : o.sh.state.devices) {
    if (d.org != o.org) continue;
    ++total;
    online += d.online ? 1 : 0;
    unattended += d.unattended ? 1 : 0;
  }
  for (const auto& s : o.sh.state.org_sessions[o.org]) {
    auto v = json::parse(s);
    const json::Value* status = v ? v->find("status") : nullptr;
    if (status != nullptr && status->is(json::Value::Kind::String) && status->as_string() == "active") ++active;
  }
  auto count = [](std::string_view name, std::uint64_t n) {
    json::Value v = json::Value::object();
    v.insert(std::string(name), json::Value::number(std::to_string(n)));
    return v;
  };
  json::Value devices = count("total", total);
  devices.insert("online", json::Value::number(std::to_string(online)));
  json::Value v = json::Value::object();
  v.insert("devices", std::move(devices));
  v.insert("unattended", count("current", unattended));
  v.insert("sessions", count("current", active));
  return json_value(v);
}

Response dispatch(Shared& sh, const Request& req) {
  const SeedAccount* who = caller(sh, req);
  if (who == nullptr) return error_answer(http::status::unauthorized, "invalid_token");
  std::string_view path = target_path(req.target());
  path.remove_prefix(kOrgPrefix.size());
  std::vector<std::string> segs;
  while (true) {
    auto slash = path.find('/');
    auto seg = decode(path.substr(0, slash), false);
    if (!seg || seg->empty()) return error_answer(http::status::not_found, "not_found");
    segs.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (segs.size() < 2) return error_answer(http::status::not_found, "not_found");
  if (segs[0] != who->org) return error_answer(http::status::forbidden, "org_forbidden");
  Org o{sh, *who, segs[0], req};
  const auto m = req.method();
  using V = http::verb;
  const std::string& what = segs[1];
  if (segs.size() == 2) {
    if (what == "devices" && m == V::get) return devices(o);
    if (what == "contacts" && m == V::get) return contacts(o);
    if (what == "sessions" && m == V::get) return sessions(o);
    if (what == "summary" && m == V::get) return summary(o);
  } else if (segs.size() == 3) {
    if (what == "devices" && m == V::patch) return edit_device(o, segs[2]);
    if (what == "contacts" && (m == V::put || m == V::delete_)) return contact(o, segs[2]);
  } else if (segs.size() == 4 && what == "devices" && segs[3] == "favorite" && (m == V::put || m == V::delete_)) {
    return favorite(o, segs[2]);
  }
  return error_answer(http::status::not_found, "not_found");
}

rt::Task<Response> orgs(std::shared_ptr<Shared> sh, const Request& req) {
  std::lock_guard lock(sh->mu);
  const SeedAccount* who = caller(*sh, req);
  if (who == nullptr) co_return error_answer(http::status::unauthorized, "invalid_token");
  json::Value list = json::Value::array();
  if (!who->org.empty()) {
    json::Value org = json::Value::object();
    org.insert("id", json::Value::string(who->org));
    org.insert("name", json::Value::string(who->org));
    org.insert("role", json::Value::string(who->role));
    list.push(std::move(org));
  }
  json::Value v = json::Value::object();
  v.insert("orgs", std::move(list));
  co_return json_value(v);
}

}  // namespace

void install_orgs(Service& svc) {
  auto sh = svc.shared();
  svc.route(http::verb::get, "/v1/orgs", [sh](const Request& req) { return orgs(sh, req); });
  svc.route_prefix(std::string(kOrgPrefix), [sh](const Request& req) -> rt::Task<Response> {
    std::lock_guard lock(sh->mu);
    co_return dispatch(*sh, req);
  });
}

}  // namespace varko::service
