#include "varko/peer/msg.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace varko::peer {

std::string text(const WireError& e) {
  switch (e.kind) {
    case WireError::Kind::Encoding:
      return "CBOR no canónico, campo o tipo desconocido, o bytes sobrantes";
    case WireError::Kind::Field:
      return fmt::format("campo fuera del esquema: {}", e.path);
    case WireError::Kind::TooLarge:
      return fmt::format("mensaje de {} bytes, máximo {}", e.len, e.max);
    case WireError::Kind::Empty:
      return "trama vacía";
  }
  return "error de mensaje";
}

Password Password::take(std::string&& text) {
  Password p{std::string_view(text)};
  // Growing to the capacity zero-fills the spare bytes; then the whole
  // buffer is wiped before the string lets it go.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
  return p;
}

namespace {

using Ok = Result<void, WireError>;

Ok field_error(std::string_view path) { return err(WireError::field(path)); }

bool in_range(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

Ok check(const Hello& m) {
  if (m.caps.size() > 32) return field_error("hello.caps");
  for (const auto& c : m.caps) {
    if (c.empty() || c.size() > 32) return field_error("hello.caps");
  }
  for (std::size_t i = 1; i < m.caps.size(); ++i) {
    // std::string compares bytes as unsigned, a prefix before the longer.
    if (!(m.caps[i - 1] < m.caps[i])) return field_error("hello.caps orden");
  }
  if (m.build.size() > 64) return field_error("hello.build");
  return {};
}

Ok check(const Challenge& m) {
  if (m.methods.empty() || m.methods.size() > 4) return field_error("challenge.methods");
  return {};
}

Ok check(const Auth& m) {
  if (m.password.empty() || m.password.size() > 256) return field_error("auth.password");
  return {};
}

Ok check(const AuthResult& m) {
  if (m.ok != (m.reason == AuthReason::Ok)) return field_error("auth_result.ok");
  return {};
}

Ok check(const Ready& m) {
  if (m.mons.size() > kMaxMonitors) return field_error("ready.mons");
  constexpr std::int64_t kEdge = 1048576;
  for (const auto& mon : m.mons) {
    if (!in_range(mon.x, -kEdge, kEdge) || !in_range(mon.y, -kEdge, kEdge)) return field_error("monitor.x/y");
    if (!in_range(mon.w, 1, 16384) || !in_range(mon.h, 1, 16384)) return field_error("monitor.w/h");
    if (!in_range(mon.scale, 50, 400)) return field_error("monitor.scale");
  }
  return {};
}

Ok check(const MonSelect&) { return {}; }
Ok check(const KeyReq&) { return {}; }
Ok check(const Quota&) { return {}; }

Ok check(const CursorShape& m) {
  if (!in_range(m.w, 1, 96) || !in_range(m.h, 1, 96)) return field_error("cursor_shape.w/h");
  if (m.hx >= m.w || m.hy >= m.h) return field_error("cursor_shape.hx/hy");
  if (m.rgba.size() != std::size_t{m.w} * m.h * 4) return field_error("cursor_shape.rgba");
  return {};
}

Ok check(const Bye& m) {
  if (m.reason.empty() || m.reason.size() > 64) return field_error("bye.reason");
  return {};
}

void sort_unique(std::vector<std::string>& v) {
  std::stable_sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

Result<void, WireError> validate(const ControlMsg& m) {
  return std::visit([](const auto& r) { return check(r); }, m);
}

Hello Hello::create(Role role, std::span<const std::string_view> caps, std::string_view build) {
  Hello h;
  h.v = kProtocolVersion;
  h.min_v = kProtocolVersion;
  h.role = role;
  h.caps.assign(caps.begin(), caps.end());
  sort_unique(h.caps);
  h.build = std::string(build);
  return h;
}

std::vector<std::string_view> own_caps(Role role, bool sas_supported) {
  std::vector<std::string_view> caps{kCapClipText, kCapCursor, kCapFile, kCapKeyReq, kCapMultimon, kCapOs};
  if (role == Role::Viewer || sas_supported) caps.push_back(kCapSas);
  return caps;
}

bool Negotiated::has(std::string_view name) const {
  return std::binary_search(caps.begin(), caps.end(), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

std::string text(const NegotiateError& e) {
  if (e.kind == NegotiateError::Kind::SameRole) return "los dos extremos tienen el mismo papel";
  return fmt::format("versiones incompatibles: propias {} a {}, del otro extremo {} a {}", e.own_min_v, e.own_v,
                     e.peer_min_v, e.peer_v);
}

Result<Negotiated, NegotiateError> negotiate(const Hello& own, const Hello& peer) {
  if (own.role == peer.role) return err(NegotiateError{NegotiateError::Kind::SameRole, 0, 0, 0, 0});
  const std::uint64_t v = std::min(own.v, peer.v);
  if (v < own.min_v || v < peer.min_v) {
    return err(NegotiateError{NegotiateError::Kind::VersionMismatch, own.v, own.min_v, peer.v, peer.min_v});
  }
  Negotiated n;
  n.v = v;
  for (const auto& c : own.caps) {
    if (std::find(peer.caps.begin(), peer.caps.end(), c) != peer.caps.end()) n.caps.push_back(c);
  }
  sort_unique(n.caps);
  for (const auto& c : peer.caps) {
    if (c.size() >= 3 && c.compare(0, 3, "os.") == 0) {
      n.peer_os = c.substr(3);
      break;
    }
  }
  return n;
}

}  // namespace varko::peer
