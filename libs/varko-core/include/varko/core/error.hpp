// The error of the session engine: one of its own conditions, or the error of
// the component underneath, shown with that component's text. Also the small
// values that travel with engine state: the service's refusal as kept for the
// user, why the device must register again, and the kind of network path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "varko/api/error.hpp"
#include "varko/base/error.hpp"
#include "varko/core/close_cause.hpp"
#include "varko/core/file_error.hpp"
#include "varko/core/video.hpp"
#include "varko/peer/password.hpp"
#include "varko/peer/policy.hpp"
#include "varko/peer/sinks.hpp"
#include "varko/peer/viewer.hpp"
#include "varko/peer/wire_error.hpp"
#include "varko/transport/error.hpp"

namespace varko::core {

// The service's refusal: the printable name of its error code (for example
// "TargetOffline"; a code this client does not know as `Other("...")`) and
// the seconds after which the service suggests trying again.
struct LimitNotice {
  std::string reason;
  std::uint64_t retry_after_s = 0;
  friend bool operator==(const LimitNotice&, const LimitNotice&) = default;
};

enum class ReregisterCause : std::uint8_t { KeyRejected = 0, IdentityConflict = 1 };
std::string_view to_string(ReregisterCause c);

enum class PathKind : std::uint8_t { Direct = 0, Relay = 1, Unknown = 2 };
std::string_view to_string(PathKind k);
// The form of liveness reports: "p2p", "relay", "none".
std::string_view path_text(PathKind k);

struct CoreError {
  enum class Kind : std::uint8_t {
    Reregister = 0,      // "hace falta registrar este equipo de nuevo: {cause}"
    Device = 1,          // the wrapped error's text (in `io`)
    Api = 2,             // the ApiError's text (in `io`)
    Signal = 3,          // the wrapped error's text (in `io`)
    Server = 4,          // "el servidor no lo admite: {notice.reason}"
    Transport = 5,       // the TransportError's text
    Policy = 6,          // the PolicyError's text
    Wire = 7,            // the WireError's text
    Viewer = 8,          // the ViewerError's text
    Sink = 9,            // the SinkError's text
    Video = 10,          // the VideoError's text
    Guard = 11,          // the GuardError's text
    File = 12,           // the FileError's text
    LoginRequired = 13,  // "hace falta iniciar sesión"
    NotHost = 14,        // "este equipo no está configurado como host"
    UnknownSession = 15, // "sesión desconocida"
    SessionEnded = 16,   // "la sesión terminó: {cause}"
    Io = 17,             // "E/S: {}"
    CoreStopped = 18,    // "el núcleo se detuvo"
  };
  Kind kind = Kind::Io;
  std::string io;  // Io: the system's text; Device, Api, Signal: the wrapped error's text
  // Api: the service's refusal to switch unattended access, when that is
  // what the request met.
  std::optional<api::UnattendedRejection> unattended;
  // Api: the service's refusal of an enrolment, when that is what the
  // request met.
  std::optional<api::EnrollRejection> enroll;
  FileError file;
  peer::GuardError guard;
  transport::TransportError transport;
  peer::PolicyError policy = peer::PolicyError::OtherHost;
  peer::WireError wire;
  peer::viewer::ViewerError viewer;
  peer::SinkError sink;
  VideoError video;
  LimitNotice notice;
  ReregisterCause reregister = ReregisterCause::KeyRejected;
  CloseCause cause;

  static CoreError of(Kind k) {
    CoreError e;
    e.kind = k;
    return e;
  }
  static CoreError of_io(std::string what) {
    CoreError e = of(Kind::Io);
    e.io = std::move(what);
    return e;
  }
  static CoreError wrapping(Kind k, std::string inner_text) {
    CoreError e = of(k);
    e.io = std::move(inner_text);
    return e;
  }
  static CoreError of_api(const api::ApiError& a) {
    CoreError e = wrapping(Kind::Api, api::text(a));
    if (a.kind == api::ApiError::Kind::Unattended) e.unattended = a.unattended;
    if (a.kind == api::ApiError::Kind::Enroll) e.enroll = a.enroll;
    return e;
  }
  static CoreError of_file(FileError f) {
    CoreError e = of(Kind::File);
    e.file = std::move(f);
    return e;
  }
  static CoreError of_guard(peer::GuardError g) {
    CoreError e = of(Kind::Guard);
    e.guard = std::move(g);
    return e;
  }
  static CoreError of_transport(transport::TransportError t) {
    CoreError e = of(Kind::Transport);
    e.transport = std::move(t);
    return e;
  }
  static CoreError of_policy(peer::PolicyError p) {
    CoreError e = of(Kind::Policy);
    e.policy = p;
    return e;
  }
  static CoreError of_wire(peer::WireError w) {
    CoreError e = of(Kind::Wire);
    e.wire = w;
    return e;
  }
  static CoreError of_viewer(peer::viewer::ViewerError v) {
    CoreError e = of(Kind::Viewer);
    e.viewer = v;
    return e;
  }
  static CoreError of_sink(peer::SinkError s) {
    CoreError e = of(Kind::Sink);
    e.sink = std::move(s);
    return e;
  }
  static CoreError of_video(VideoError v) {
    CoreError e = of(Kind::Video);
    e.video = std::move(v);
    return e;
  }
  static CoreError of_server(LimitNotice n) {
    CoreError e = of(Kind::Server);
    e.notice = std::move(n);
    return e;
  }
  static CoreError of_reregister(ReregisterCause c) {
    CoreError e = of(Kind::Reregister);
    e.reregister = c;
    return e;
  }
  static CoreError session_ended(CloseCause c) {
    CoreError e = of(Kind::SessionEnded);
    e.cause = std::move(c);
    return e;
  }
  friend bool operator==(const CoreError&, const CoreError&) = default;
};

std::string text(const CoreError& e);
VARKO_ERROR_STREAM(CoreError)

}  // namespace varko::core
