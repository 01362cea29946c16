#include "varko/api/client.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "http_client.hpp"
#include "varko/api/http_date.hpp"
#include "varko/device/proof.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace varko::api {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ApiError url_error(std::string_view why) { return ApiError::bad_response("URL: " + std::string(why)); }

// The request target of a path relative to the base. Only a plain absolute
// path may name the resource, so that a caller's path can never take the
// bearer token or a proof to another origin or out of the API's paths.
Result<std::string, ApiError> request_target(std::string_view path) {
  // A fragment is never sent.
  path = path.substr(0, path.find('#'));
  auto q = path.find('?');
  std::string_view p = path.substr(0, q);
  if (p.empty() || p.front() != '/') return err(url_error("la ruta debe empezar por \"/\""));
  if (p.size() >= 2 && p[1] == '/') return err(url_error("la ruta no puede empezar por \"//\""));
  for (char ch : p) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return err(url_error("carácter de control en la ruta"));
    if (c == '\\') return err(url_error("barra invertida en la ruta"));
  }
  // Segments, also after decoding the escapes of ".", "/" and "\".
  std::size_t start = 1;
  while (start <= p.size()) {
    auto slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string decoded;
    for (std::size_t i = 0; i < seg.size(); ++i) {
      if (seg[i] == '%' && i + 2 < seg.size() && hex_value(seg[i + 1]) >= 0 && hex_value(seg[i + 2]) >= 0) {
        char c = static_cast<char>(hex_value(seg[i + 1]) * 16 + hex_value(seg[i + 2]));
        if (c == '/' || c == '\\') return err(url_error("separador codificado en la ruta"));
        if (c < 0x20 || c == 0x7F) return err(url_error("carácter de control en la ruta"));
        decoded += c;
        i += 2;
      } else {
        decoded += seg[i];
      }
    }
    if (decoded == "." || decoded == "..") return err(url_error("segmento \".\" o \"..\" en la ruta"));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (char ch : p) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c >= 0x80) {
      percent(out, c);
    } else {
      out += ch;
    }
  }
  if (q != std::string_view::npos) {
    out += '?';
    for (char ch : path.substr(q + 1)) {
      auto c = static_cast<unsigned char>(ch);
      // What would break the request line is escaped; the rest passes as given.
      if (c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c >= 0x80) {
        percent(out, c);
      } else {
        out += ch;
      }
    }
  }
  return out;
}

bool header_value_ok(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- pop ----

std::string pop::b64(ByteView bytes) { return base64url_encode(bytes); }

Result<Bytes, ApiError> pop::unb64(std::string_view text) {
  auto b = base64url_decode(text);
  if (!b) return err(ApiError::bad_response("base64url no válido"));
  return std::move(*b);
}

// ---- Call ----

std::string form_urlencode(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  auto enc = [](std::string& out, std::string_view s) {
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        percent(out, c);
      }
    }
  };
  // Room for the longest encoding at once: the form may carry a token, and a
  // text that grew in steps would leave copies of it in the blocks it outgrew.
  std::size_t longest = 0;
  for (const auto& [name, value] : pairs) longest += 3 * (name.size() + value.size()) + 2;
  std::string out;
  out.reserve(longest);
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    enc(out, name);
    out += '=';
    enc(out, value);
  }
  return out;
}

Call Call::post_form(std::string path, const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string body = form_urlencode(pairs);
  Call c = post_body(std::move(path), body, "application/x-www-form-urlencoded");
  wipe(body.data(), body.size());
  return c;
}

Call Call::post_body(std::string path, std::string_view body, std::string content_type) {
  Call c;
  c.method = http::verb::post;
  c.method_name = "POST";
  c.path = std::move(path);
  c.body.assign(body.begin(), body.end());
  c.content_type = std::move(content_type);
  return c;
}

// ---- Resp ----

std::optional<std::string_view> Resp::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

Result<Resp, ApiError> Resp::ok() && {
  if (status >= 200 && status <= 299) return std::move(*this);
  std::optional<std::uint64_t> delay;
  if (auto ra = header("Retry-After")) delay = parse_retry_after(*ra);
  if (status == 429 || status == 503) {
    ApiError e = ApiError::of(ApiError::Kind::Unavailable);
    e.retry_after = delay;
    return err(std::move(e));
  }
  ApiError e = ApiError::of(ApiError::Kind::ServerStatus);
  e.status = status;
  auto v = json();
  if (v) e.body = std::move(*v);
  e.code = code();
  return err(std::move(e));
}

std::string Resp::code() const {
  auto v = json();
  if (!v || !v->is(json::Value::Kind::Object)) return {};
  const json::Value* m = v->find("error");
  if (m == nullptr || !m->is(json::Value::Kind::String)) return {};
  return m->as_string();
}

Result<json::Value, json::Error> Resp::json() const { return json::parse(as_text(body)); }

Resp resp_of(RawResponse&& raw) {
  Resp resp;
  resp.status = static_cast<std::uint16_t>(raw.result_int());
  for (const auto& f : raw) resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  resp.body.assign(raw.body().begin(), raw.body().end());
  return resp;
}

Result<Resp, ApiError> read_response(ByteView raw) {
  http::response_parser<WipedBody> parser;
  parser.body_limit(kMaxResponseBody);
  parser.eager(true);
  boost::system::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  if (!ec && !parser.is_done() && used == raw.size()) parser.put_eof(ec);
  if (ec) return err(ApiError::bad_response("HTTP: " + ec.message()));
  if (!parser.is_done() || used != raw.size()) return err(ApiError::bad_response("HTTP: respuesta incompleta o con bytes de más"));
  return resp_of(parser.release());
}

// ---- ApiClient ----

Result<std::shared_ptr<ApiClient>, ApiError> ApiClient::create(rt::Executor ex, std::string_view base,
                                                               device::DeviceKeyHandle key, Options options) {
  if (base.size() >= 7 && base.substr(0, 7) == "http://") return err(ApiError::of(ApiError::Kind::InsecureUrl));
  auto tls = tls::Pinned::production();
  if (!tls) {
    ApiError e = ApiError::of(ApiError::Kind::Tls);
    e.tls = tls.error();
    return err(std::move(e));
  }
  return with_tls(std::move(ex), base, std::move(key), std::move(*tls), std::move(options));
}

Result<std::shared_ptr<ApiClient>, ApiError> ApiClient::with_tls(rt::Executor ex, std::string_view base_url,
                                                                 device::DeviceKeyHandle key, tls::Pinned tls,
                                                                 Options options) {
  if (base_url.size() >= 7 && base_url.substr(0, 7) == "http://") {
    return err(ApiError::of(ApiError::Kind::InsecureUrl));
  }
  auto fail = [](std::string why) { return err(ApiError::bad_response("URL base: " + why)); };
  Base base;
  auto sep = base_url.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("falta el esquema");
  for (char c : base_url.substr(0, sep)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
      return fail("esquema no válido");
    }
    base.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = base_url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return fail("credenciales en la URL");
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("dirección IPv6 sin cerrar");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("puerto no válido");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("falta el host");
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '\\' || c == '%') return fail("host no válido");
    base.host += static_cast<char>(std::tolower(u));
  }
  base.port = base.scheme == "http" ? 80 : 443;
  if (!port.empty()) {
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return fail("puerto no válido");
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 65535) return fail("puerto no válido");
    }
    base.port = static_cast<std::uint16_t>(v);
  }
  base.host_header = std::string(authority);
  for (auto& c : base.host_header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::shared_ptr<ApiClient>(
      new ApiClient(std::move(ex), std::move(base), std::move(key), std::move(tls), std::move(options)));
}

ApiClient::ApiClient(rt::Executor ex, Base base, device::DeviceKeyHandle key, tls::Pinned tls, Options options)
    : base_(std::move(base)), key_(std::move(key)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = rt::system_clock();
  http_ = std::make_unique<HttpClient>(std::move(ex), std::move(tls), options_.clock, options_.deadline,
                                       kMaxResponseBody);
}

ApiClient::~ApiClient() = default;

Result<std::string, ApiError> ApiClient::url(std::string_view path) const {
  VARKO_TRY(std::string target, request_target(path));
  return base_.scheme + "://" + base_.host_header + target;
}

std::int64_t ApiClient::system_seconds() const {
  if (options_.system_seconds) return options_.system_seconds();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t ApiClient::server_now() const {
  std::int64_t sys = std::max<std::int64_t>(system_seconds(), 0);
  __int128 t = static_cast<__int128>(sys) + offset();
  if (t < 0) return 0;
  return static_cast<std::uint64_t>(t);
}

void ApiClient::observe_server_time(std::uint64_t server_seconds) {
  std::int64_t sys = std::max<std::int64_t>(system_seconds(), 0);
  __int128 d = static_cast<__int128>(server_seconds) - sys;
  d = std::clamp<__int128>(d, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  offset_.store(static_cast<std::int64_t>(d), std::memory_order_relaxed);
}

std::optional<std::string> ApiClient::take_nonce() {
  std::lock_guard lock(nonce_mu_);
  auto n = std::move(nonce_);
  nonce_.reset();
  return n;
}

void ApiClient::put_nonce(std::string nonce) {
  std::lock_guard lock(nonce_mu_);
  nonce_ = std::move(nonce);
}

rt::Task<Result<Resp, ApiError>> ApiClient::send_once(const Call& call, std::optional<std::string> nonce) {
  VARKO_CO_TRY(std::string target, request_target(call.path));
  RawRequest req;
  req.version(11);
  if (call.method != http::verb::unknown) {
    req.method(call.method);
  } else {
    req.method_string(call.method_name);
  }
  req.target(target);
  req.set(http::field::host, base_.host_header);
  if (call.content_type) req.set(http::field::content_type, *call.content_type);
  for (const auto& [name, value] : call.headers) req.insert(name, value);
  if (call.auth.kind != Auth::Kind::None) {
    if (call.auth.kind == Auth::Kind::Bearer) {
      SecretText bearer = "Bearer ";
      bearer += call.auth.token.view();
      req.set(http::field::authorization, std::string_view(bearer));
    }
    std::string_view path = call.path;
    std::string_view htu = path.substr(0, path.find('?'));
    ByteView token = call.auth.kind == Auth::Kind::Bearer ? call.auth.token.bytes() : ByteView{};
    auto proof = device::proof::pop_http(*key_, upper(call.method_name), htu, call.body, token,
                                         nonce.value_or(std::string()), server_now());
    if (!proof) co_return err(ApiError::from_device(std::move(proof).error()));
    req.set("VK-PoP", *proof);
  }
  req.body().assign(call.body.begin(), call.body.end());
  req.prepare_payload();
  Target where{base_.scheme, base_.host, base_.port};
  auto answer = co_await http_->exchange(std::move(where), std::move(req));
  if (!answer) co_return err(from_http_error(std::move(answer).error()));
  Resp resp = resp_of(std::move(*answer));
  if (auto n = resp.header("VK-Nonce"); n && header_value_ok(*n)) put_nonce(std::string(*n));
  if (auto d = resp.header("Date"); d && header_value_ok(*d)) {
    if (auto t = parse_http_date(*d)) observe_server_time(*t);
  }
  co_return resp;
}

rt::Task<Result<Resp, ApiError>> ApiClient::send(const Call& call) {
  if (call.auth.kind == Auth::Kind::None) co_return co_await send_once(call, std::nullopt);
  auto nonce = take_nonce();
  const std::int64_t before = offset();
  auto first = co_await send_once(call, nonce);
  if (!first || first->status != 401) co_return first;
  std::string code = first->code();
  std::optional<std::string> second_nonce;
  if (code == "use_nonce") {
    second_nonce = take_nonce();
    if (!second_nonce) co_return err(ApiError::of(ApiError::Kind::NonceRejected));
  } else if (code == "pop_invalid") {
    __int128 moved = static_cast<__int128>(offset()) - before;
    if (moved < 0) moved = -moved;
    if (moved < kClockStepForRetry) co_return first;
    second_nonce = nonce ? std::move(nonce) : take_nonce();
    if (!second_nonce) co_return first;
  } else {
    co_return first;
  }
  auto second = co_await send_once(call, std::move(second_nonce));
  if (second && second->status == 401 && second->code() == "use_nonce") {
    co_return err(ApiError::of(ApiError::Kind::NonceRejected));
  }
  co_return second;
}

}  // namespace varko::api
