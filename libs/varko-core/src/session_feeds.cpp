#include "session_feeds.hpp"

namespace varko::core::feeds {

std::string debug_form(const transport::CloseReason& r) {
  using K = transport::CloseReason::Kind;
  switch (r.kind) {
    case K::Normal: return "Normal";
    case K::Application: return "Application(" + std::to_string(r.code) + ")";
    case K::Local: return "Local";
    case K::Lost: break;
  }
  return "Lost(\"" + r.text + "\")";
}

rt::Task<CloseCause> control_ended(transport::Session& session) {
  // A lost connection's reason is known by the time the reader has reported
  // the end of the stream.
  auto closed = co_await session.closed_within(std::chrono::milliseconds(100));
  if (closed && closed->kind == transport::CloseReason::Kind::Lost) co_return CloseCause::transport(debug_form(*closed));
  co_return CloseCause::peer_closed("gone");
}

rt::Task<void> flush_bye(transport::SendHalf& control, transport::Session& session) {
  (void)co_await control.finish();
  (void)co_await session.closed_within(std::chrono::seconds(1));
}

}  // namespace varko::core::feeds
