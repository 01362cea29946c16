// The host's clipboard as the session sees it: a text the peer sends is
// handed to a task of the session, which writes it to the real sink through
// write_text, one write at a time, and waits for each at most
// kClipWriteLimit. The session's loop never waits on the desktop. While a
// write is waited for, only the newest text waits behind it; a write that
// outlives the limit is logged and still waited for (without the session
// waiting) before the next one starts, so the sink never holds more than one.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "varko/peer/sinks.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/task_group.hpp"

namespace varko::core {

inline constexpr std::chrono::seconds kClipWriteLimit{2};

// Wraps `inner` for the session `sid`; the writing task runs in `tasks`.
std::unique_ptr<peer::ClipboardSink> clip_writer(std::unique_ptr<peer::ClipboardSink> inner, rt::TaskGroup& tasks,
                                                 rt::ClockHandle clock, std::string sid);

}  // namespace varko::core
