#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ports/audio_hotplug_monitor.h"

namespace delvanook::reference {

// A hotplug monitor that fires only when trigger() is called.
// Thread-safe: every member may be called from any thread; the callback runs on the thread
// that calls trigger() and may itself call stop() or start().
class ManualHotplug final : public AudioHotplugMonitor {
 public:
  std::string adapter_name() const override { return "ManualHotplug"; }

  // Stores the callback, replacing any previous one.
  void start(ChangeCallback on_change) override;
  // Forgets the callback.
  void stop() override;

  // Counts the trigger and calls the stored callback, if any, on the caller's thread.
  void trigger();
  int trigger_count() const { return trigger_count_; }
  bool is_watching() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ChangeCallback> callback_;
  std::atomic<int> trigger_count_{0};
};

}  // namespace delvanook::reference
