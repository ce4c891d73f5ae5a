#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "common/timer.h"

namespace delvanook {

// Runs one task after a delay; arming it again replaces the pending task.
// Thread-safety: implementations accept calls from any thread, but cancel() must not be
// called from inside the task.
class DeferredRunner {
 public:
  virtual ~DeferredRunner() = default;
  // Arms `task` to run `delay_sec` seconds from now, cancelling a pending one.
  virtual void run_after(double delay_sec, std::function<void()> task) = 0;
  // Drops a pending task; a task already running finishes before this returns.
  virtual void cancel() = 0;
};

// The production runner: a OneShotTimer whose thread is owned and joined.
class TimerDeferredRunner final : public DeferredRunner {
 public:
  ~TimerDeferredRunner() override { cancel(); }
  void run_after(double delay_sec, std::function<void()> task) override;
  void cancel() override;

 private:
  std::mutex mutex_;
  OneShotTimer timer_;
};

// A runner for tests: it remembers the task and runs it only when fire() is called.
class ManualDeferredRunner final : public DeferredRunner {
 public:
  void run_after(double delay_sec, std::function<void()> task) override;
  void cancel() override;

  // Runs the pending task on the calling thread; false when none was pending.
  bool fire();
  bool pending() const;
  // Delay of the last run_after, absent before the first.
  std::optional<double> last_delay() const;

 private:
  mutable std::mutex mutex_;
  std::function<void()> task_;
  std::optional<double> last_delay_;
};

}  // namespace delvanook
