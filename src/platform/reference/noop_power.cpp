/*
 * Counts nested high-performance requests and remembers the deepest nesting.
 */
#include "platform/reference/noop_power.h"

#include <algorithm>

#include "common/logging.h"

namespace delvanook::reference {

void NoopPower::acquire_high_perf() {
  std::lock_guard lock(mutex_);
  ++depth_;
  peak_depth_ = std::max(peak_depth_, depth_);
}

void NoopPower::release_high_perf() {
  {
    std::lock_guard lock(mutex_);
    // Keeps the depth from going negative: after one acquire and two releases it is 0, and the
    // second release only logs, once the lock is dropped.
    if (depth_ > 0) {
      --depth_;
      return;
    }
  }
  get_logger("platform")->debug("release_high_perf at depth 0 ignored");
}

int NoopPower::depth() const {
  std::lock_guard lock(mutex_);
  return depth_;
}

int NoopPower::peak_depth() const {
  std::lock_guard lock(mutex_);
  return peak_depth_;
}

}  // namespace delvanook::reference
