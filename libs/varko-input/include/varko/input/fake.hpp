// A backend that performs nothing and records the calls it is given: the
// backend of the logging input sink, and of tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "varko/input/backend.hpp"

namespace varko::input {

namespace call {
struct Key {
  std::uint16_t hid;
  bool down;
  friend bool operator==(const Key&, const Key&) = default;
};
struct Button {
  std::uint8_t b;
  bool down;
  friend bool operator==(const Button&, const Button&) = default;
};
struct MoveAbs {
  std::int32_t x, y;
  friend bool operator==(const MoveAbs&, const MoveAbs&) = default;
};
struct MoveRel {
  std::int32_t dx, dy;
  friend bool operator==(const MoveRel&, const MoveRel&) = default;
};
struct Wheel {
  std::int32_t dx, dy;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Text {
  std::string s;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Sas {
  friend bool operator==(const Sas&, const Sas&) = default;
};
}  // namespace call

using Call = std::variant<call::Key, call::Button, call::MoveAbs, call::MoveRel, call::Wheel, call::Text, call::Sas>;

class Recorder final : public Backend {
 public:
  struct Log {
    std::mutex mu;
    std::vector<Call> calls;
    std::atomic<bool> fail{false};  // while set, every call fails with Rejected "falso"
    std::vector<Call> snapshot() {
      std::lock_guard lock(mu);
      return calls;
    }
  };
  explicit Recorder(bool sas) : log_(std::make_shared<Log>()), sas_(sas) {}
  const std::shared_ptr<Log>& log() const noexcept { return log_; }

  Result<void, BackendError> key(const KeyRow& row, bool down) override { return rec(call::Key{row.hid, down}); }
  Result<void, BackendError> text(std::string_view run) override { return rec(call::Text{std::string(run)}); }
  Result<void, BackendError> wheel(std::int32_t dx, std::int32_t dy) override { return rec(call::Wheel{dx, dy}); }
  Result<void, BackendError> button(std::uint8_t b, bool down) override { return rec(call::Button{b, down}); }
  Result<void, BackendError> move_abs(std::int32_t x, std::int32_t y) override { return rec(call::MoveAbs{x, y}); }
  Result<void, BackendError> move_rel(std::int32_t dx, std::int32_t dy) override { return rec(call::MoveRel{dx, dy}); }
  Result<void, BackendError> sas() override { return rec(call::Sas{}); }
  bool can_sas() const override { return sas_; }

 private:
  // The calls of a logging sink that nobody reads are capped, so that a long
  // session does not grow them without bound.
  static constexpr std::size_t kMaxCalls = 4096;
  Result<void, BackendError> rec(Call c) {
    if (log_->fail.load()) return err(BackendError{BackendError::Kind::Rejected, "falso"});
    std::lock_guard lock(log_->mu);
    if (log_->calls.size() < kMaxCalls) log_->calls.push_back(std::move(c));
    return {};
  }
  std::shared_ptr<Log> log_;
  bool sas_;
};

}  // namespace varko::input
