// Drives a host session machine with whatever a viewer (and the clock, the
// password guard, the store and the service) could hand it, and a viewer
// machine with the host's control messages. Checks that every message either
// machine asks to send passes the frame writer, that a closed session stays
// silent, and that no more than 8 transfers are ever open.
//
// Input: records of [op][len: 2 bytes big-endian][len bytes].
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "varko/peer/frame.hpp"
#include "varko/peer/host.hpp"
#include "varko/peer/memory_sinks.hpp"
#include "varko/peer/viewer.hpp"

using namespace varko;
using namespace varko::peer;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class F>
void check_frames(const F& msg) {
  check(encode_frame(msg).ok());
}

std::uint64_t u64(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < b.size() && i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

Tid tid_from(ByteView b) {
  Tid t{};
  if (!b.empty()) t[0] = static_cast<std::uint8_t>(b[0] & 0x0F);  // few tids, so they collide
  return t;
}

struct Run {
  std::shared_ptr<MemoryClipboard::State> clipboard;
  std::shared_ptr<MemoryFileStore::State> store;
  std::optional<host::HostSession> host;
  std::optional<viewer::ViewerSession> viewer;

  void viewer_outputs(const viewer::Outputs& outs) {
    for (const auto& o : outs) {
      if (auto* c = std::get_if<viewer::SendControl>(&o)) check_frames(c->msg);
    }
  }

  void host_outputs(const host::Outputs& outs, bool was_closed) {
    if (was_closed) check(outs.empty());
    for (const auto& o : outs) {
      if (auto* c = std::get_if<host::SendControl>(&o)) {
        check_frames(c->msg);
        viewer_outputs(viewer->on_control(c->msg));
      } else if (auto* f = std::get_if<host::SendFile>(&o)) {
        check_frames(f->msg);
      }
    }
    check(host->transfers() <= host::kMaxTransfers);
  }
  void host_result(Result<host::Outputs, host::SessionError> r, bool was_closed) {
    if (r) host_outputs(*r, was_closed);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  SessionPolicy p;
  p.sid = "s";
  p.authz = (data[0] & 1) ? Authz::Password : Authz::Manual;
  p.intent = static_cast<Intent>((data[0] >> 1) % 3);
  p.iat = 100;
  p.exp = 400;
  p.abs_exp = (data[0] & 8) ? 300 : 0;
  p.file_mb = (data[0] >> 4) & 3;
  p.mon = (data[0] >> 6);
  p.clipboard = true;

  Run run;
  auto clip = std::make_unique<MemoryClipboard>();
  auto store = std::make_unique<MemoryFileStore>();
  run.clipboard = clip->state();
  run.store = store->state();
  Platform platform{std::make_unique<RecordingInput>((data[0] & 4) != 0), std::move(clip),
                    std::make_unique<FixedScreen>(std::vector<Monitor>{{3, 0, 0, 100, 100, 100, false},
                                                                       {1, 0, 0, 100, 100, 100, true},
                                                                       {3, 5, 5, 100, 100, 100, true}}),
                    std::move(store)};
  auto [h, first] = host::HostSession::create(p, "fuzz", std::move(platform));
  auto [v, vfirst] = viewer::ViewerSession::create("fuzz");
  run.host.emplace(std::move(h));
  run.viewer.emplace(std::move(v));
  run.viewer_outputs(vfirst);
  run.host_outputs(first, false);

  std::size_t at = 1;
  while (at + 3 <= size) {
    const std::uint8_t op = data[at];
    const std::size_t len = std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
    const ByteView body(data + at + 3, len);
    at += 3 + len;
    const bool closed = run.host->state() == host::State::Closed;
    auto& s = *run.host;
    switch (op % 10) {
      case 0:
        if (auto m = decode<ControlMsg>(body)) run.host_outputs(s.on_control(std::move(*m)), closed);
        break;
      case 1:
        if (auto m = decode<InputMsg>(body)) run.host_result(s.on_input(*m), closed);
        break;
      case 2:
        if (auto m = decode<ClipMsg>(body)) run.host_result(s.on_clip(std::get<ClipText>(*m).s), closed);
        break;
      case 3:
        if (auto m = decode<FileMsg>(body)) run.host_result(s.on_file(std::move(*m)), closed);
        break;
      case 4:
        run.host_outputs(s.tick(u64(body)), closed);
        break;
      case 5: {
        run.clipboard->set(std::string(as_text(body)));
        if (auto text = s.poll_clipboard(); text && *text) check(!(*text)->empty() && (*text)->size() <= kMaxClipText);
        break;
      }
      case 6: {
        const std::uint64_t n = body.size() > 1 ? body[1] : 0;
        const std::uint64_t w = body.size() > 2 ? body[2] : 1;
        AuthOutcome o = outcome::Unavailable{};
        switch (body.empty() ? 0 : body[0] % 6) {
          case 0: o = outcome::Accepted{n, {}}; break;
          case 1: o = outcome::Bad{n, w}; break;
          case 2: o = outcome::Locked{n, w}; break;
          case 3: o = outcome::Waiting{(n & 1) != 0, w}; break;
          case 4: o = outcome::Unavailable{}; break;
          default: run.host_outputs(s.on_auth_error(), closed); continue;
        }
        run.host_outputs(s.on_auth_outcome(o), closed);
        break;
      }
      case 7: {
        SessionPolicy r = s.policy();
        if (!body.empty()) r.intent = static_cast<Intent>(body[0] % 3);
        if (body.size() > 1) r.file_mb = body[1] & 3;
        if (body.size() > 2) r.mon = body[2];
        if (body.size() > 3) r.exp += body[3];
        if (body.size() > 4) r.clipboard = (body[4] & 1) != 0;
        if (body.size() > 5 && body[5] == 0) r.sid = "otra";
        run.host_result(s.renew(r), closed);
        break;
      }
      case 8: {
        const Tid t = tid_from(body);
        const std::uint8_t k = body.size() > 1 ? body[1] : 0;
        const std::uint64_t off = body.size() > 2 ? body[2] : 0;
        switch (k % 5) {
          case 0: run.host_outputs(s.on_file_begun(t, ReceiveStart::accept_from(off)), closed); break;
          case 1: run.host_outputs(s.on_file_begun(t, ReceiveStart::refused()), closed); break;
          case 2: run.host_outputs(s.on_file_begun(t, err(SinkError{"x"})), closed); break;
          case 3: run.host_outputs(s.on_file_finished(t, (off & 1) != 0), closed); break;
          default: run.host_outputs(s.on_file_write_failed(t), closed); break;
        }
        break;
      }
      case 9:
        run.store->defer = !body.empty() && (body[0] & 1);
        run.store->refuse = !body.empty() && (body[0] & 2);
        run.store->fail_writes = !body.empty() && (body[0] & 4);
        break;
    }
  }
  const bool closed = run.host->state() == host::State::Closed;
  run.host_outputs(run.host->close("fin"), closed);
  check(run.host->transfers() == 0);
  return 0;
}
