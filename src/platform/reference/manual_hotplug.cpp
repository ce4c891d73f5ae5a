#include "platform/reference/manual_hotplug.h"

#include <memory>

namespace delvanook::reference {

void ManualHotplug::start(ChangeCallback on_change) {
  auto callback =
      on_change ? std::make_shared<const ChangeCallback>(std::move(on_change)) : nullptr;
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

void ManualHotplug::stop() {
  std::lock_guard lock(mutex_);
  callback_.reset();
}

void ManualHotplug::trigger() {
  ++trigger_count_;
  std::shared_ptr<const ChangeCallback> callback;
  {
    std::lock_guard lock(mutex_);
    callback = callback_;
  }
  // Called without the lock, so the callback may stop or restart the monitor.
  if (callback) (*callback)();
}

bool ManualHotplug::is_watching() const {
  std::lock_guard lock(mutex_);
  return callback_ != nullptr;
}

}  // namespace delvanook::reference
