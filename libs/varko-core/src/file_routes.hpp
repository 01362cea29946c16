// Which file stream each transfer of a host session answers on: a transfer
// is routed from its offer until the host's final answer to it (a refusal or
// a close), the viewer's close, or the end of its stream, so that the map
// holds only transfers that are still going on, however many offers a viewer
// makes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "varko/peer/msg.hpp"

namespace varko::core {

class FileRoutes {
 public:
  // A message that came from the viewer on `stream`.
  void from_viewer(const peer::FileMsg& msg, std::uint32_t stream) {
    if (const auto* offer = std::get_if<peer::Offer>(&msg)) routes_[offer->tid] = stream;
  }
  // The viewer's message went to the state machine: a close ends its
  // transfer once the answers it gave have gone out (`settle`).
  void handled(const peer::FileMsg& msg) {
    if (const auto* close = std::get_if<peer::Close>(&msg)) closing_.push_back(close->tid);
  }
  // The answers of the last messages went out.
  void settle() {
    for (const auto& tid : closing_) routes_.erase(tid);
    closing_.clear();
  }
  // Where an answer to the transfer goes; none when it is not routed.
  std::optional<std::uint32_t> route(const peer::Tid& tid) const {
    auto it = routes_.find(tid);
    if (it == routes_.end()) return std::nullopt;
    return it->second;
  }
  // The host's answer went out: a refusal or a close ends its transfer.
  void answered(const peer::FileMsg& msg) {
    if (const auto* reject = std::get_if<peer::Reject>(&msg)) routes_.erase(reject->tid);
    if (const auto* close = std::get_if<peer::Close>(&msg)) routes_.erase(close->tid);
  }
  // The stream ended: the transfers it carried, which are dropped.
  std::vector<peer::Tid> stream_ended(std::uint32_t stream) {
    std::vector<peer::Tid> gone;
    for (auto it = routes_.begin(); it != routes_.end();) {
      if (it->second == stream) {
        gone.push_back(it->first);
        it = routes_.erase(it);
      } else {
        ++it;
      }
    }
    return gone;
  }
  std::size_t size() const { return routes_.size(); }

 private:
  std::map<peer::Tid, std::uint32_t> routes_;
  std::vector<peer::Tid> closing_;
};

}  // namespace varko::core
