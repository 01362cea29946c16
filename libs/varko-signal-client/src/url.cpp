#include <cctype>

#include "varko/signal/transport.hpp"

namespace varko::signal {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }
bool v6_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

}  // namespace

Result<WsUrl, Error> parse_url(std::string_view url) {
  const auto bad = Error::of(Error::Kind::BadUrl);
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return err(bad);
  std::string_view scheme = url.substr(0, sep);
  if (iequals(scheme, "ws")) return err(Error::of(Error::Kind::InsecureUrl));
  if (!iequals(scheme, "wss")) return err(bad);
  std::string_view rest = url.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return err(bad);
  }

  WsUrl out;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return err(bad);
    std::string_view host = authority.substr(1, close - 1);
    for (char c : host) {
      if (!v6_char(c)) return err(bad);
    }
    out.host = std::string(host);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return err(bad);
      port = after.substr(1);
      if (port.empty()) return err(bad);
    }
  } else {
    auto colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (host.empty()) return err(bad);
    for (char c : host) {
      if (!host_char(c)) return err(bad);
    }
    out.host = std::string(host);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return err(bad);
    }
  }
  if (!port.empty()) {
    if (port.size() > 5) return err(bad);
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return err(bad);
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return err(bad);
    out.port = static_cast<std::uint16_t>(value);
  }
  if (!target.empty()) {
    out.target = target.front() == '?' ? "/" + std::string(target) : std::string(target);
  }
  return out;
}

}  // namespace varko::signal
