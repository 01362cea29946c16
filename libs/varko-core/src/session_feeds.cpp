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

rt::Task<void> flush_bye(transport::SendHalf& control, transport::Session& session) {
  (void)co_await control.finish();
  (void)co_await session.closed_within(std::chrono::seconds(1));
}

}  // namespace varko::core::feeds
