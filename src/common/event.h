#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace delvanook {

// A manual-reset event: once set it stays set, waking every waiter, until clear().
// Thread-safe: every member may be called from any thread.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and wakes all waiters.
  void set();
  // Resets the flag; later waits block again.
  void clear();
  bool is_set() const;

  // Blocks until the flag is set. Returns true.
  bool wait() const;
  // Blocks until the flag is set or `timeout` passes. Returns the flag on return,
  // so false means the wait timed out.
  bool wait_for(std::chrono::duration<double> timeout) const;
  // Seconds as a double, the way callers usually state their waits.
  bool wait(double timeout_sec) const { return wait_for(std::chrono::duration<double>(timeout_sec)); }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool flag_ = false;
};

}  // namespace delvanook
