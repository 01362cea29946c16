// How the stand-in service reads a frame a device sent on its signalling
// connection: the envelope strictly, a device message type, a request id that
// is not 0, an empty service nonce, a proof exactly on the signed types, and
// the payload strictly as the record of its type.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "varko/base/result.hpp"
#include "varko/proto/signal.hpp"

namespace varko::service {

enum class ClientType : std::uint8_t { Hello, Ping, Connect, AuthzResult, SessionEnd, Alive, Offer, Answer, Candidate };

using ClientPayload = std::variant<proto::SigHello, proto::SigEmpty, proto::SigConnect, proto::SigAuthz, proto::SigEnd,
                                   proto::SigAlive, proto::SigRelay>;

struct ClientFrame {
  ClientType type = ClientType::Ping;
  std::string t;
  std::uint64_t id = 0;
  proto::Bytes p;    // the payload bytes as received, which the proof covers
  proto::Bytes pop;  // empty on unsigned types
  ClientPayload payload;
};

// Whether frames of this type carry a proof.
bool is_signed(ClientType type);

// The refusal is the ERROR code the service answers with ("BAD_REQUEST").
Result<ClientFrame, std::string> read_client_frame(proto::ByteView message);

}  // namespace varko::service
