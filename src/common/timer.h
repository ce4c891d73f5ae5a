#pragma once

#include <functional>
#include <string>

#include "common/worker_thread.h"

namespace delvanook {

// Runs a callback once, after a delay, on a thread of its own, unless it is
// cancelled first. The timer owns its thread: cancel() stops and joins it, and
// so does the destructor. What the callback throws is logged, not propagated.
// Thread-safety: start/cancel from the owner's thread; fired() from any thread.
class OneShotTimer {
 public:
  OneShotTimer() = default;
  ~OneShotTimer() { cancel(); }
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Arms the timer; an armed timer is cancelled first. `name` names the thread.
  void start(double delay_sec, std::function<void()> callback, std::string name = "Timer");
  // Prevents a pending callback and joins the thread. A callback already running
  // finishes first. Safe to call from inside the callback (then it only detaches
  // nothing and returns). Idempotent.
  void cancel();
  // True once the callback has started.
  bool fired() const { return fired_.is_set(); }
  // True while armed and not yet fired or cancelled.
  bool pending() const { return worker_.is_running() && !fired(); }

 private:
  WorkerThread worker_;
  Event fired_;
};

}  // namespace delvanook
