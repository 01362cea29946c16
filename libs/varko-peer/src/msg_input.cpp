#include "varko/peer/msg_input.hpp"

namespace varko::peer {

namespace {

using Ok = Result<void, WireError>;

Ok check(const Key& m) {
  if (m.key.size() > 32) return err(WireError::field("key.key"));
  if ((m.mods & 0x80) != 0) return err(WireError::field("key.mods"));
  if (m.key.empty() && m.code == 0) return err(WireError::field("key.code/key"));
  return {};
}
Ok check(const Text& m) {
  if (m.s.empty() || m.s.size() > 256) return err(WireError::field("text.s"));
  return {};
}
Ok check(const Button& m) {
  if (m.b > 4) return err(WireError::field("button.b"));
  return {};
}
Ok check(const MouseAbs&) { return {}; }
Ok check(const MouseRel&) { return {}; }
Ok check(const Wheel&) { return {}; }
Ok check(const Sas&) { return {}; }

}  // namespace

Result<void, WireError> validate(const InputMsg& m) {
  return std::visit([](const auto& r) { return check(r); }, m);
}

Result<void, WireError> validate(const ClipMsg& m) {
  if (std::get<ClipText>(m).s.size() > kMaxClipText) return err(WireError::field("clip.text.s"));
  return {};
}

Result<InputMsg, json::Error> input_from_json(const json::Value& v) {
  auto m = json::read<InputMsg>(v, json::ReadOptions{.records_as_arrays = true});
  if (!m) return m;
  // The same limits as a decoded frame: what passes here can be framed.
  if (auto ok = validate(*m); !ok) {
    return err(json::Error{json::Error::Kind::Schema, 0, std::string(ok.error().path)});
  }
  return m;
}

Result<InputMsg, json::Error> input_from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return err(std::move(v).error());
  return input_from_json(*v);
}

}  // namespace varko::peer
