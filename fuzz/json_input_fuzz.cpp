// JSON from local programs: the strict reader and the input events read from
// it. Whatever the reader accepts it accepts again after the tree is read;
// an accepted input event passes the frame's checks and goes through the
// wire and back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varko/base/encoding.hpp"
#include "varko/base/json.hpp"
#include "varko/peer/msg.hpp"
#include "varko/peer/msg_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varko;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = json::parse(text);
  auto event = peer::input_from_json(text);
  if (!tree) {
    if (event) std::abort();  // the event reader parses with the same rules
    return 0;
  }
  auto from_tree = peer::input_from_json(*tree);
  if (event.ok() != from_tree.ok()) std::abort();
  if (!event) return 0;
  if (!(*event == *from_tree)) std::abort();
  if (!peer::validate(*event)) std::abort();
  const varko::Bytes wire = peer::encode(*event);
  auto back = peer::decode<peer::InputMsg>(wire);
  if (!back || !(*back == *event)) std::abort();
  return 0;
}
