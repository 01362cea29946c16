// The viewer half of a two-process session test. The test runs the host task
// and starts this program with one end of a socket pair for the ICE relay;
// this runs the viewer task through the given TURN server, counts the frames
// at its sink, says bye once enough arrived, and writes what it saw to the
// report file as one line:
//   frames=<n> keys=<n> in_order=<0|1> cause=<close cause> tasks=<left>
// Usage: viewer_peer <socket fd> <turn url> <report file> <frames>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../real_session.hpp"
#include "../session_harness.hpp"
#include "../socket_signaling.hpp"
#include "../../../varko-transport/tests/ice/coturn.hpp"

using namespace varko;
using namespace varko::core;
using namespace varko::core::testing;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "uso: %s <fd> <url turn> <informe> <cuadros>\n", argv[0]);
    return 2;
  }
  const int fd = std::atoi(argv[1]);
  const std::string turn_url = argv[2];
  const std::string report = argv[3];
  const auto want = static_cast<std::size_t>(std::strtoull(argv[4], nullptr, 10));

  std::string line;
  {
    rt::Runtime rt{2, 1};
    RealDevices dev;
    const auto lease = dev.lease(true);
    auto sig = std::make_shared<SocketSignaling>(rt.executor(), fd);
    std::vector<transport::IceServer> ice{
        transport::IceServer{{turn_url}, varko::testing::Coturn::kUser, varko::testing::Coturn::kPassword}};

    SessionSetup s;
    s.rt = &rt;
    s.lease = lease;
    s.viewer_connect = ice_connector(rt.executor(), lease, false, dev.viewer_id, sig, ice);
    RunningSession r;
    start_viewer(s, r);
    wait_until(r.sink->mu, r.sink->cv, [&] { return r.sink->frames >= want; }, 30s);
    r.viewer->close();
    CloseCause cause = CloseCause::error("sin final");
    if (r.viewer_cause.wait_for(20s) == std::future_status::ready) cause = r.viewer_cause.get();
    sig->stop();
    (void)tasks_end(rt);  // the report says how many are left
    std::lock_guard lock(r.sink->mu);
    line = "frames=" + std::to_string(r.sink->frames) + " keys=" + std::to_string(r.sink->keys) +
           " in_order=" + (r.sink->out_of_order ? "0" : "1") + " cause=" + to_string(cause) +
           " tasks=" + std::to_string(tasks_left(rt));
  }
  std::ofstream out(report);
  out << line << "\n";
  return out.good() ? 0 : 1;
}
