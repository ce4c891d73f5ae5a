/*
 * Two runners share one interface: one hands its task to a timer, the other keeps it until fire()
 * is called. Each guards its state with a mutex, and run_after replaces whatever was waiting.
 */
#include "platform/paste/deferred_runner.h"

namespace delvanook {

void TimerDeferredRunner::run_after(double delay_sec, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  timer_.start(delay_sec, std::move(task), "ClipboardRestore");
}

void TimerDeferredRunner::cancel() {
  std::lock_guard lock(mutex_);
  timer_.cancel();
}

void ManualDeferredRunner::run_after(double delay_sec, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  task_ = std::move(task);
  last_delay_ = delay_sec;
}

void ManualDeferredRunner::cancel() {
  std::lock_guard lock(mutex_);
  task_ = nullptr;
}

bool ManualDeferredRunner::fire() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    // The task is taken out under the lock and called after it, so it may call run_after itself,
    // and a second fire() returns false.
    task.swap(task_);
  }
  if (!task) return false;
  task();
  return true;
}

bool ManualDeferredRunner::pending() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(task_);
}

std::optional<double> ManualDeferredRunner::last_delay() const {
  std::lock_guard lock(mutex_);
  return last_delay_;
}

}  // namespace delvanook
