#include "varko/input/layout.hpp"

#include <algorithm>
#include <limits>

namespace varko::input::layout {

std::vector<peer::Monitor> number(std::vector<RawMonitor> raw) {
  std::vector<RawMonitor> kept;
  for (const auto& m : raw) {
    const bool pos_ok = m.x >= -1048576 && m.x <= 1048576 && m.y >= -1048576 && m.y <= 1048576;
    const bool size_ok = m.w >= 1 && m.w <= 16384 && m.h >= 1 && m.h <= 16384;
    if (pos_ok && size_ok) kept.push_back(m);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const RawMonitor& a, const RawMonitor& b) { return std::pair(a.x, a.y) < std::pair(b.x, b.y); });
  auto first = std::find_if(kept.begin(), kept.end(), [](const RawMonitor& m) { return m.primary; });
  if (first == kept.end()) {
    first = std::find_if(kept.begin(), kept.end(), [](const RawMonitor& m) { return m.x == 0 && m.y == 0; });
  }
  if (first != kept.end()) std::rotate(kept.begin(), first, first + 1);

  std::vector<peer::Monitor> out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& m = kept[i];
    out.push_back(peer::Monitor{.id = static_cast<std::uint32_t>(i + 1),
                                .x = m.x,
                                .y = m.y,
                                .w = m.w,
                                .h = m.h,
                                .scale = std::clamp<std::uint32_t>(m.scale, 50, 400),
                                .primary = i == 0});
  }
  return out;
}

Size fit(std::uint32_t monitor_w, std::uint32_t monitor_h, Size frame) {
  const std::int64_t wf = frame.w, hf = frame.h;
  const std::int64_t mw = std::max<std::int64_t>(monitor_w, 1), mh = std::max<std::int64_t>(monitor_h, 1);
  const bool wide = mw * hf >= mh * wf;
  std::int64_t cw = wf, ch = hf;
  if (!wide) {
    cw = std::min((mw * hf + mh / 2) / mh, wf);
    if (cw < 2) cw = 1;
  } else {
    ch = std::min((mh * wf + mw / 2) / mw, hf);
    if (ch < 2) ch = 1;
  }
  return Size{static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch)};
}

namespace {

// A normalised position in the frame, taken back into the picture's own
// normalised range.
std::int64_t unfit(std::int64_t frame, std::int64_t content, std::int64_t v) {
  std::int64_t t = 2 * frame * v + (content - frame) * 65535;
  if (t < 0) t = 0;
  return std::min<std::int64_t>((t + content) / (2 * content), 65535);
}

std::int32_t place(std::int32_t origin, std::uint32_t extent, std::int64_t n) {
  const std::int64_t span = extent == 0 ? 0 : static_cast<std::int64_t>(extent) - 1;
  const std::int64_t v = origin + (n * span + 32767) / 65535;
  return static_cast<std::int32_t>(std::min<std::int64_t>(v, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::optional<Point> map_abs_fit(const std::vector<peer::Monitor>& monitors, const peer::MouseAbs& msg,
                                 std::optional<Size> frame) {
  const auto it = std::find_if(monitors.begin(), monitors.end(), [&](const peer::Monitor& m) { return m.id == msg.mon; });
  if (it == monitors.end()) return std::nullopt;
  std::int64_t nx = msg.x, ny = msg.y;
  if (frame && frame->w > 0 && frame->h > 0) {
    const Size c = fit(it->w, it->h, *frame);
    nx = unfit(frame->w, c.w, msg.x);
    ny = unfit(frame->h, c.h, msg.y);
  }
  return Point{place(it->x, it->w, nx), place(it->y, it->h, ny)};
}

}  // namespace varko::input::layout
