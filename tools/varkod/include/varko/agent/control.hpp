// The agent's drop box: request.json in the data folder, where the installer
// and the app leave one request at a time, and the control task that takes
// it every 300 ms, carries it out (pairing by code, the access password, the
// desktop's permissions, ending a session) and answers through the status
// file's request_id and request_error. In cycles without a request it keeps
// an issued pairing code up to date.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "varko/agent/permissions.hpp"
#include "varko/agent/status.hpp"
#include "varko/core/core.hpp"
#include "varko/link/hub.hpp"
#include "varko/peer/msg.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/runtime.hpp"

namespace varko::agent {

// The largest request file read; a larger one is refused.
inline constexpr std::uint64_t kMaxRequest = 64 * 1024;

struct Request {
  std::uint64_t id = 0;
  std::string op;
  std::optional<std::string> org;
  std::optional<std::string> session;
  std::optional<peer::Password> password;
};

// Strict: one JSON object, no member twice; `id` an unsigned integer when
// given, `op` a string, `org`, `session` and `password` a string or null;
// other members ignored. None for anything else. The text is wiped.
std::optional<Request> parse_request(std::string& text);

// A request as taken, and when it was written (its modification time in
// nanoseconds since the Unix epoch).
struct Taken {
  Request request;
  std::int64_t written_ns = 0;
};

// Takes request.json: claims it by renaming it to a private name (a request
// written meanwhile lands under request.json again and is never lost),
// reads it through that name without following a link, only as a regular
// file of this user that no one else may write, of at most kMaxRequest
// bytes, then deletes it. Every problem gives none; a claimed file is always
// deleted.
std::optional<Taken> take_request(const std::filesystem::path& data);

// The answer code of a failed pairing: the refusal's code, else "network".
std::string pairing_error(const core::CoreError& e);

struct Control {
  core::Core core;
  std::filesystem::path data;  // also the engine's state folder
  std::shared_ptr<link::Hub> hub;
  link::LogFn log;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<PermissionProbe> probe;
  rt::ClockHandle clock;
  rt::Executor blocking;
  // Requests written before this instant (nanoseconds since the Unix epoch)
  // are dropped unanswered at the start.
  std::int64_t started_ns = 0;
};

// Runs until cancelled.
rt::Task<void> control_task(Control c);

// This process's start as the kernel counts it (at most a second early), in
// nanoseconds since the Unix epoch.
std::int64_t process_start_ns();

}  // namespace varko::agent
