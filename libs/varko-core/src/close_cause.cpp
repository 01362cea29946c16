#include "varko/core/close_cause.hpp"

namespace varko::core {

namespace {

// The text in double quotes, with a backslash before every quote and
// backslash inside it, so that the form reads back unambiguously.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string to_string(const CloseCause& c) {
  using K = CloseCause::Kind;
  auto with = [&](const char* name) { return std::string(name) + "(" + quoted(c.text) + ")"; };
  switch (c.kind) {
    case K::LeaseExpired: return "LeaseExpired";
    case K::Duration: return "Duration";
    case K::ServerEnded: return with("ServerEnded");
    case K::PeerClosed: return with("PeerClosed");
    case K::Local: return with("Local");
    case K::Rejected: return "Rejected";
    case K::Refused: return with("Refused");
    case K::Transport: return with("Transport");
    case K::Error: return with("Error");
  }
  return "Error";
}

CloseCause output_cause(std::string_view reason) {
  if (reason == "lease") return CloseCause::lease_expired();
  if (reason == "duration") return CloseCause::duration();
  if (reason == "bye") return CloseCause::peer_closed("bye");
  if (reason == "version" || reason == "protocol") return CloseCause::error(std::string(reason));
  return CloseCause::local(std::string(reason));
}

}  // namespace varko::core
