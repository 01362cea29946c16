#include "varko/link/clock.hpp"

#include <thread>

namespace varko::link {
namespace {

class Steady final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  Duration real(Duration d) const override { return d; }
};

class Fast final : public Clock {
 public:
  explicit Fast(double speed) : speed_(speed), origin_(std::chrono::steady_clock::now()) {}
  Instant now() const override {
    const auto elapsed = std::chrono::steady_clock::now() - origin_;
    return origin_ + std::chrono::duration_cast<Duration>(elapsed * speed_);
  }
  Duration real(Duration d) const override { return std::chrono::duration_cast<Duration>(d / speed_); }

 private:
  double speed_;
  Instant origin_;
};

}  // namespace

void Clock::sleep_for(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(real(d));
}

std::shared_ptr<Clock> steady_clock() {
  static const auto clock = std::make_shared<Steady>();
  return clock;
}

std::shared_ptr<Clock> fast_clock(double speed) { return std::make_shared<Fast>(speed); }

}  // namespace varko::link
