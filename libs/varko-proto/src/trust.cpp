#include "varko/proto/trust.hpp"

#include <algorithm>
#include <utility>

#include "varko/base/encoding.hpp"
#include "varko/proto/key_ring.hpp"

namespace varko::proto {
namespace {

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `s[0]` and its length; the text is valid
// UTF-8 (checked before trimming).
std::pair<char32_t, std::size_t> first_char(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {c, len};
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = first_char(s);
    if (!is_white_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [c, len] = first_char(s.substr(start));
    if (!is_white_space(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

TrustError fail(TrustError::Kind kind, std::string_view option) { return TrustError{kind, option}; }

}  // namespace

std::string text(const TrustError& e) {
  std::string option(e.option);
  switch (e.kind) {
    case TrustError::Kind::Syntax: return option + " es kid:clave";
    case TrustError::Kind::BadKey: return option + ": la clave no es Ed25519 pública (32 bytes) en base64url";
    case TrustError::Kind::DuplicateKid: return option + ": kid repetido";
  }
  return option + " es kid:clave";
}

Result<Anchor, TrustError> parse_key(std::string_view option, std::string_view text) {
  if (!is_utf8(text)) return err(fail(TrustError::Kind::Syntax, option));
  text = trim(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return err(fail(TrustError::Kind::Syntax, option));
  std::string_view key_text = text.substr(colon + 1);
  while (!key_text.empty() && key_text.back() == '=') key_text.remove_suffix(1);
  auto key = base64url_decode(key_text);
  if (!key || key->size() != kEd25519KeySize) return err(fail(TrustError::Kind::BadKey, option));
  Anchor anchor;
  anchor.kid = std::string(text.substr(0, colon));
  std::copy(key->begin(), key->end(), anchor.key.begin());
  return anchor;
}

Result<std::vector<Anchor>, TrustError> parse_keys(std::string_view option, std::optional<std::string_view> text) {
  std::vector<Anchor> anchors;
  if (!text) return anchors;
  if (!is_utf8(*text)) return err(fail(TrustError::Kind::Syntax, option));
  std::string_view rest = *text;
  while (true) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (!trim(item).empty()) {
      VARKO_TRY(Anchor anchor, parse_key(option, item));
      bool repeated = std::any_of(anchors.begin(), anchors.end(), [&](const Anchor& a) { return a.kid == anchor.kid; });
      if (repeated) return err(fail(TrustError::Kind::DuplicateKid, option));
      anchors.push_back(std::move(anchor));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return anchors;
}

Result<Trust, TrustError> Trust::parse(std::string_view root, std::optional<std::string_view> sig) {
  VARKO_TRY(Anchor root_anchor, parse_key(kRootOption, root));
  VARKO_TRY(auto sig_anchors, parse_keys(kSigOption, sig));
  Trust trust;
  trust.roots.push_back(std::move(root_anchor));
  trust.sig = std::move(sig_anchors);
  return trust;
}

KeyRing Trust::ring() const { return KeyRing(roots).with_sig(sig); }

}  // namespace varko::proto
