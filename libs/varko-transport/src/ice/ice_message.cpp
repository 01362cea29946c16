#include "varko/transport/ice_message.hpp"

#include <algorithm>

namespace varko::transport {

bool is_ice_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/';
}

namespace {

bool all_ice_chars(const std::string& s) { return std::all_of(s.begin(), s.end(), is_ice_char); }

Result<void, TransportError> check(const IceCreds& c) {
  if (c.ufrag.size() < 4 || c.ufrag.size() > 256 || c.pwd.size() < 22 || c.pwd.size() > 256)
    return err(TransportError::bad_signal("ufrag/pwd fuera de rango"));
  if (!all_ice_chars(c.ufrag) || !all_ice_chars(c.pwd))
    return err(TransportError::bad_signal("ufrag/pwd con caracteres no ICE"));
  if (c.v != 1) return err(TransportError::bad_signal("versión desconocida"));
  if (c.gen > kMaxIceGeneration) return err(TransportError::bad_signal("generación fuera de rango"));
  return {};
}

Result<void, TransportError> check(const IceCandidate& c) {
  if (c.cand.empty() || c.cand.size() > 512)
    return err(TransportError::bad_signal("candidato fuera de rango"));
  if (c.v != 1) return err(TransportError::bad_signal("versión desconocida"));
  if (c.gen > kMaxIceGeneration) return err(TransportError::bad_signal("generación fuera de rango"));
  return {};
}

template <class T>
Result<IceMessage, TransportError> decode_as(ByteView bytes) {
  auto rec = proto::cose::from_canonical<T>(bytes);
  if (!rec) return err(TransportError::bad_signal("CBOR no canónico o con campos desconocidos"));
  VARKO_TRY_VOID(check(*rec));
  return IceMessage{std::move(*rec)};
}

}  // namespace

Result<std::pair<SignalKind, Bytes>, TransportError> IceMessage::encode(const IceMessage& m) {
  return std::visit(
      [](const auto& rec) -> Result<std::pair<SignalKind, Bytes>, TransportError> {
        auto bytes = proto::cose::to_canonical(rec);
        if (!bytes) return err(TransportError::bad_signal("no codificable"));
        const auto kind = std::is_same_v<std::decay_t<decltype(rec)>, IceCandidate>
                              ? SignalKind::Candidate
                              : SignalKind::Offer;
        return std::pair{kind, std::move(*bytes)};
      },
      m.body);
}

Result<IceMessage, TransportError> IceMessage::decode(SignalKind kind, ByteView bytes) {
  if (bytes.size() > kMaxIceMessage) return err(TransportError::bad_signal("data demasiado grande"));
  if (kind == SignalKind::Candidate) return decode_as<IceCandidate>(bytes);
  return decode_as<IceCreds>(bytes);
}

}  // namespace varko::transport
