// The kernel clock: ticks since boot, never decreasing. The host clock runs
// on the host's monotonic time at a settable rate (100 ticks per second by
// default); the manual clock moves only when a test moves it.
#pragma once

#include <chrono>

#include "model/result.hpp"

namespace sim {

inline constexpr u64 kDefaultTicksPerSecond = 100;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual u64 ticks() const = 0;
};

class HostClock : public Clock {
 public:
  explicit HostClock(u64 ticks_per_second = kDefaultTicksPerSecond);
  u64 ticks() const override;

 private:
  u64 ticks_per_second_;
  std::chrono::steady_clock::time_point boot_;
};

// Another clock read slowed down: a timer programmed with the wrong
// divisor, so each of its ticks is `divisor` of the real ones.
class SlowedClock : public Clock {
 public:
  explicit SlowedClock(const Clock& base) : base_(base) {}
  u64 ticks() const override { return base_.ticks() / divisor; }
  u64 divisor = 1;

 private:
  const Clock& base_;
};

class ManualClock : public Clock {
 public:
  u64 ticks() const override { return now_; }
  void advance(u64 ticks) { now_ += ticks; }

 private:
  u64 now_ = 0;
};

}  // namespace sim
