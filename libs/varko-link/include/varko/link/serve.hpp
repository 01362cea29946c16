// The helper's side of the link: `serve` reads the agent's commands until
// the agent closes the pipe, opens platforms and video sources through the
// desktop's host factory and answers with events and video frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "varko/base/result.hpp"
#include "varko/core/video.hpp"
#include "varko/link/error.hpp"
#include "varko/link/helper_out.hpp"
#include "varko/link/stream.hpp"

namespace varko::link {

struct ServeTimings {
  std::chrono::milliseconds clip_period{500};   // the clipboard watcher looks this often
  std::chrono::milliseconds reopen_delay{1000};  // between attempts to reopen a failed source
  // A stream whose source has not reopened for this long is given up with
  // `video_ended` and the last error.
  std::chrono::milliseconds reopen_limit{30000};
  std::chrono::milliseconds join_bound{2000};  // for the video threads at the end
};

struct ServeEnd {
  Result<void, IoError> result;
  // Video threads that had not ended within the join bound; the process must
  // then end with _exit.
  std::size_t threads_left = 0;
};

ServeEnd serve(std::shared_ptr<core::HostFactory> factory, ByteReader& in, std::shared_ptr<HelperOut> out,
               ServeTimings timings = {});

}  // namespace varko::link
