// A stand-in for the capture helper in the capture source's tests. Each
// launch appends a line to $VARKO_FAKE_LOG and follows one step of
// $VARKO_FAKE_PLAN (comma-separated, launch k takes step k, the last step
// repeats):
//   N      write N frames (the first a key frame), then exit
//   die    exit at once
//   mN     N frames, then a record of length 0, then wait to be killed
//   MN     N frames, then a record of length 16 MiB + 1, then wait
//   tN     N frames, then a header whose payload never comes, then exit
//   hN     N frames, close standard input, then wait to be killed
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "varko/capture/child.hpp"
#include "varko/capture/record.hpp"

namespace {

void frame(std::uint64_t launch, std::uint64_t i) {
  const std::vector<std::uint8_t> payload{0, 0, 0, 1, static_cast<std::uint8_t>(i == 0 ? 0x65 : 0x41),
                                          static_cast<std::uint8_t>(launch), static_cast<std::uint8_t>(i)};
  const auto h = varko::capture::record::encode(
      {static_cast<std::uint32_t>(payload.size()), i == 0, launch * 1000 + i});
  varko::capture::write_all(1, h.data(), h.size());
  varko::capture::write_all(1, payload.data(), payload.size());
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

}  // namespace

int main() {
  const char* log = std::getenv("VARKO_FAKE_LOG");
  const char* plan_text = std::getenv("VARKO_FAKE_PLAN");
  if (log == nullptr || plan_text == nullptr) return 2;
  std::uint64_t launch = 0;
  {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) ++launch;
  }
  std::ofstream(log, std::ios::app) << "launch\n";
  std::vector<std::string> plan;
  std::stringstream ss(plan_text);
  for (std::string step; std::getline(ss, step, ',');) plan.push_back(step);
  const std::string step = plan[std::min<std::size_t>(launch, plan.size() - 1)];

  if (step == "die") return 1;
  const char kind = std::isdigit(static_cast<unsigned char>(step[0])) ? 'n' : step[0];
  const std::uint64_t n = std::stoull(kind == 'n' ? step : step.substr(1));
  for (std::uint64_t i = 0; i < n; ++i) frame(launch, i);
  switch (kind) {
    case 'm':
    case 'M': {
      const auto h = varko::capture::record::encode({kind == 'm' ? 0u : 16777217u, false, 0});
      varko::capture::write_all(1, h.data(), h.size());
      wait_forever();
    }
    case 't': {
      const auto h = varko::capture::record::encode({100, false, 0});
      varko::capture::write_all(1, h.data(), h.size());
      return 1;
    }
    case 'h':
      ::close(0);
      wait_forever();
    default:
      return 1;
  }
}
