/*
 * Waits out the delay on the worker's stop event, so a cancel during the wait ends it early and
 * skips the callback.
 */
#include "common/timer.h"

namespace delvanook {

void OneShotTimer::start(double delay_sec, std::function<void()> callback, std::string name) {
  cancel();
  fired_.clear();
  worker_.start(std::move(name), [this, delay_sec, callback = std::move(callback)](const Event& stop) {
    if (stop.wait(delay_sec)) return;  // cancelled
    fired_.set();
    callback();
  });
}

void OneShotTimer::cancel() { worker_.stop(); }

}  // namespace delvanook
