#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/worker_thread.h"
#include "ports/audio_hotplug_monitor.h"

namespace delvanook::linux_pack {

// AudioHotplugMonitor from the sound server's subscription events: an input or output device
// added or removed, or a change of the server's defaults. A device arrival raises several
// events in a row (a sink and its monitor source), so they are debounced: the callback runs
// once, DEBOUNCE after the last of them, on the worker "AudioHotplug". Without a server the
// worker keeps trying to connect every RECONNECT_INTERVAL (a desktop may start its sound
// server after this program).
// Thread-safety: start and stop from one controlling thread at a time, or stop from inside the
// callback (which then does not wait for the worker).
class PulseHotplugMonitor final : public AudioHotplugMonitor {
 public:
  // Quiet time after the last event before the callback runs.
  static constexpr std::chrono::milliseconds DEBOUNCE{300};
  // Pause between connection attempts while no server answers.
  static constexpr std::chrono::milliseconds RECONNECT_INTERVAL{3000};

  PulseHotplugMonitor() = default;
  ~PulseHotplugMonitor() override;
  PulseHotplugMonitor(const PulseHotplugMonitor&) = delete;
  PulseHotplugMonitor& operator=(const PulseHotplugMonitor&) = delete;

  std::string adapter_name() const override { return "PulseHotplugMonitor"; }

  void start(ChangeCallback on_change) override;
  void stop() override;

  // True once the worker is subscribed to the server's events.
  bool is_subscribed() const;

  // State the worker shares with start and stop (defined in the source file).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  WorkerThread worker_;
};

}  // namespace delvanook::linux_pack
