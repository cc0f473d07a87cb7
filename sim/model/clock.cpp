#include "model/clock.hpp"

#include <stdexcept>

namespace sim {

HostClock::HostClock(u64 ticks_per_second)
    : ticks_per_second_(ticks_per_second), boot_(std::chrono::steady_clock::now()) {
  if (ticks_per_second == 0 || ticks_per_second > 1'000'000'000)
    throw std::invalid_argument("ticks per second must be from 1 to 1000000000");
}

u64 HostClock::ticks() const {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - boot_);
  // Split to keep ns * rate inside 64 bits for any uptime a run can reach.
  u64 ns = u64(elapsed.count());
  return ns / 1'000'000'000 * ticks_per_second_ +
         ns % 1'000'000'000 * ticks_per_second_ / 1'000'000'000;
}

}  // namespace sim
