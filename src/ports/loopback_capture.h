#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ports/port_types.h"

namespace delvanook {

// Captures what the system plays, as mono float32 at 16 kHz.
// Thread-safety: list_devices and check_device may be called from any thread; start and
// stop come from one controlling thread at a time. `on_audio` runs on the adapter's
// worker thread.
class LoopbackCapture {
 public:
  virtual ~LoopbackCapture() = default;

  // The adapter's type name, as listed by installed_adapters().
  virtual std::string adapter_name() const = 0;

  // All render endpoints in the platform's order; empty when there is no output device.
  virtual std::vector<LoopbackDevice> list_devices() const = 0;
  // Probes whether the endpoint (absent: the default one) can be opened, without capturing.
  virtual DeviceCheck check_device(const std::optional<OpaqueDeviceToken>& token) const = 0;
  // Starts a worker that delivers blocks to `on_audio` about ten times a second. False when
  // capture could not start, and when a capture is already running.
  virtual bool start(const std::optional<OpaqueDeviceToken>& token, AudioCallback on_audio) = 0;
  // Ends the worker, waiting a short bounded time for it. Idempotent; start works again after.
  virtual void stop() = 0;
};

}  // namespace delvanook
