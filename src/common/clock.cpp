/*
 * Backs the Clock interface twice: with the standard steady and system clocks, and with two stored
 * times that move together under one mutex.
 */
#include "common/clock.h"

#include <thread>

namespace delvanook {

double SystemClock::monotonic() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::chrono::system_clock::time_point SystemClock::now() const {
  return std::chrono::system_clock::now();
}

void SystemClock::sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double ManualClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  mono_ += seconds;
  // The cast drops any fraction below the system clock's tick, so wall_ may gain slightly less
  // than mono_.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(seconds));
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace delvanook
