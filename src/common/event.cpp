/*
 * Keeps one flag under a mutex and announces set() through a condition variable. Waits test the
 * flag under the same lock, so a set() made before the wait began still counts.
 */
#include "common/event.h"

namespace delvanook {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool Event::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return flag_; });
  return true;
}

bool Event::wait_for(std::chrono::duration<double> timeout) const {
  std::unique_lock lock(mutex_);
  // A zero or negative timeout only polls the flag.
  if (timeout.count() <= 0) return flag_;
  // A steady-clock deadline, so that waits are immune to wall-clock changes.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  return cv_.wait_until(lock, deadline, [this] { return flag_; });
}

}  // namespace delvanook
