// ICE server URLs as the signalling service sends them with a session. An
// accepted URL has a host made only of address characters and a port; the
// text form the set-up writes for it reads back to the same URL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "varko/transport/ice_setup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varko::transport;
  using ice::AgentUrl;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = parse_agent_url(text);
  if (!url) return 0;
  if (url->host.empty() || url->port == 0) std::abort();
  for (char c : url->host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '_';
    if (!ok) std::abort();
  }
  if (url->transport == AgentUrl::Transport::Other) return 0;
  std::string again;
  switch (url->scheme) {
    case AgentUrl::Scheme::Stun: again = "stun:"; break;
    case AgentUrl::Scheme::Stuns: again = "stuns:"; break;
    case AgentUrl::Scheme::Turn: again = "turn:"; break;
    case AgentUrl::Scheme::Turns: again = "turns:"; break;
  }
  const bool v6 = url->host.find(':') != std::string::npos;
  again += (v6 ? "[" + url->host + "]" : url->host) + ":" + std::to_string(url->port);
  const bool turn = url->scheme == AgentUrl::Scheme::Turn || url->scheme == AgentUrl::Scheme::Turns;
  if (turn) again += url->transport == AgentUrl::Transport::Tcp ? "?transport=tcp" : "?transport=udp";
  auto back = parse_agent_url(again);
  if (!back || back->scheme != url->scheme || back->host != url->host || back->port != url->port ||
      back->transport != url->transport)
    std::abort();
  return 0;
}
