// What the sidecar tells the app: one JSON object per line, named by its
// first member "event", with the event's fields after it in a fixed order.
// Optional fields are left out when they hold no value, never written as null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "varko/base/fields.hpp"
#include "varko/base/result.hpp"
#include "varko/sidecar/command.hpp"

namespace varko::sidecar {

// The state of one file send, as the "file" event reports it.
enum class FileState : std::uint8_t { Started, Progress, Done, Failed };
constexpr std::array<std::string_view, 4> wire_names(FileState) { return {"started", "progress", "done", "failed"}; }

struct FileStatus {
  std::string id;
  FileState state = FileState::Started;
  std::optional<std::string> name;
  std::optional<std::uint64_t> sent;
  std::optional<std::uint64_t> total;
  std::optional<std::string> code;
  std::optional<std::uint64_t> limit_mb;  // only with code "quota"
  std::optional<std::string> message;

  // A failed send, with nothing else set.
  static FileStatus failed(std::string id, std::string code, std::string message);

  static constexpr auto fields() {
    return std::tuple{field("id", &FileStatus::id),       field("state", &FileStatus::state),
                      field("name", &FileStatus::name),   field("sent", &FileStatus::sent),
                      field("total", &FileStatus::total), field("code", &FileStatus::code),
                      field("limit_mb", &FileStatus::limit_mb), field("message", &FileStatus::message)};
  }
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

struct AccessStatus {
  bool active = false;
  AccessMode mode = AccessMode::Control;
  std::optional<std::string> problem;
  static constexpr auto fields() {
    return std::tuple{field("active", &AccessStatus::active), field("mode", &AccessStatus::mode),
                      field("problem", &AccessStatus::problem)};
  }
  friend bool operator==(const AccessStatus&, const AccessStatus&) = default;
};

// A nine-digit display ID, written zero-padded.
struct DisplayId {
  std::uint64_t value = 0;
  friend bool operator==(DisplayId, DisplayId) = default;
};

struct DeviceStatus {
  DisplayId display_id;
  std::string dev_id;
  bool online = false;
  bool allow = false;
  bool ready = false;  // written as "reason is absent", whatever it holds
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  std::optional<std::string> no_control;
  AccessStatus access;
  static constexpr auto fields() {
    return std::tuple{field("display_id", &DeviceStatus::display_id), field("dev_id", &DeviceStatus::dev_id),
                      field("online", &DeviceStatus::online),         field("allow", &DeviceStatus::allow),
                      field("ready", &DeviceStatus::ready),           field("reason", &DeviceStatus::reason),
                      field("detail", &DeviceStatus::detail),         field("no_control", &DeviceStatus::no_control),
                      field("access", &DeviceStatus::access)};
  }
  friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

struct AccessResult {
  std::string op;
  bool ok = false;
  std::optional<std::string> code;
  std::optional<std::string> message;

  static AccessResult success(std::string op) { return AccessResult{std::move(op), true, {}, {}}; }
  static AccessResult failed(std::string op, std::string code, std::string message) {
    return AccessResult{std::move(op), false, std::move(code), std::move(message)};
  }
  static constexpr auto fields() {
    return std::tuple{field("op", &AccessResult::op), field("ok", &AccessResult::ok),
                      field("code", &AccessResult::code), field("message", &AccessResult::message)};
  }
  friend bool operator==(const AccessResult&, const AccessResult&) = default;
};

enum class InboundPhase : std::uint8_t { Asking, Establishing, Active, Closed };
constexpr std::array<std::string_view, 4> wire_names(InboundPhase) {
  return {"asking", "establishing", "active", "closed"};
}

namespace ev {

struct State {
  static constexpr std::string_view wire_name = "state";
  std::optional<std::string> session;
  std::optional<std::string> sid;
  std::string state;
  static constexpr auto fields() {
    return std::tuple{field("session", &State::session), field("sid", &State::sid), field("state", &State::state)};
  }
  friend bool operator==(const State&, const State&) = default;
};

struct Frames {
  static constexpr std::string_view wire_name = "frames";
  std::string session;
  std::uint64_t n = 0;
  static constexpr auto fields() { return std::tuple{field("session", &Frames::session), field("n", &Frames::n)}; }
  friend bool operator==(const Frames&, const Frames&) = default;
};

struct Api {
  static constexpr std::string_view wire_name = "api";
  std::uint64_t id = 0;
  std::optional<std::uint16_t> status;
  std::optional<std::string> body;
  std::optional<std::string> error;
  static constexpr auto fields() {
    return std::tuple{field("id", &Api::id), field("status", &Api::status), field("body", &Api::body),
                      field("error", &Api::error)};
  }
  friend bool operator==(const Api&, const Api&) = default;
};

struct Clipboard {
  static constexpr std::string_view wire_name = "clipboard";
  std::string session;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{field("session", &Clipboard::session), field("text", &Clipboard::text)};
  }
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};

struct Error {
  static constexpr std::string_view wire_name = "error";
  std::optional<std::string> session;
  std::optional<std::string> code;
  std::string message;
  std::optional<std::uint64_t> retry_after_s;
  static constexpr auto fields() {
    return std::tuple{field("session", &Error::session), field("code", &Error::code),
                      field("message", &Error::message), field("retry_after_s", &Error::retry_after_s)};
  }
  friend bool operator==(const Error&, const Error&) = default;
};

// The record's fields follow "session" in the line.
struct File {
  static constexpr std::string_view wire_name = "file";
  std::string session;
  FileStatus status;
  friend bool operator==(const File&, const File&) = default;
};

struct Device {
  static constexpr std::string_view wire_name = "device";
  DeviceStatus status;
  friend bool operator==(const Device&, const Device&) = default;
};

struct Inbound {
  static constexpr std::string_view wire_name = "inbound";
  std::string session;
  InboundPhase phase = InboundPhase::Asking;
  std::string peer;
  std::string intent;
  std::string requested;
  std::string authz;
  std::optional<std::uint64_t> timeout_s;
  std::optional<std::string> cause;
  static constexpr auto fields() {
    return std::tuple{field("session", &Inbound::session), field("phase", &Inbound::phase),
                      field("peer", &Inbound::peer),       field("intent", &Inbound::intent),
                      field("requested", &Inbound::requested), field("authz", &Inbound::authz),
                      field("timeout_s", &Inbound::timeout_s), field("cause", &Inbound::cause)};
  }
  friend bool operator==(const Inbound&, const Inbound&) = default;
};

struct Stats {
  static constexpr std::string_view wire_name = "stats";
  std::string session;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> path;
  std::uint64_t rtt_us = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t video_bytes = 0;
  std::uint64_t window_ms = 0;
  std::uint64_t window_frames = 0;
  std::uint32_t fps = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  static constexpr auto fields() {
    return std::tuple{field("session", &Stats::session),       field("duration_ms", &Stats::duration_ms),
                      field("path", &Stats::path),             field("rtt_us", &Stats::rtt_us),
                      field("rx_bytes", &Stats::rx_bytes),     field("tx_bytes", &Stats::tx_bytes),
                      field("frames", &Stats::frames),         field("video_bytes", &Stats::video_bytes),
                      field("window_ms", &Stats::window_ms),   field("window_frames", &Stats::window_frames),
                      field("fps", &Stats::fps),               field("width", &Stats::width),
                      field("height", &Stats::height)};
  }
  friend bool operator==(const Stats&, const Stats&) = default;
};

struct Access {
  static constexpr std::string_view wire_name = "access";
  AccessResult result;
  friend bool operator==(const Access&, const Access&) = default;
};

}  // namespace ev

using EventBody = std::variant<ev::State, ev::Frames, ev::Api, ev::Clipboard, ev::Error, ev::File, ev::Device,
                               ev::Inbound, ev::Stats, ev::Access>;

struct Event {
  EventBody body;

  // An "error" event without a retry hint.
  static Event coded(std::optional<std::string> session, std::optional<std::string> code, std::string message);
  friend bool operator==(const Event&, const Event&) = default;
};

// Why an event could not be written: one of its texts is not UTF-8.
struct EncodeError {
  std::string field;
};
std::string text(const EncodeError& e);

// The compact JSON of the event, without its line end.
Result<std::string, EncodeError> encode_event(const Event& event);

}  // namespace varko::sidecar
