#pragma once

#include <functional>
#include <string>

namespace delvanook {

// Tells that the set of audio devices changed; the consumer re-enumerates them itself.
// Thread-safety: start and stop come from one controlling thread at a time; `on_change`
// runs on a thread of the adapter's choosing and may call stop() (which then does not wait
// for the adapter's own worker).
class AudioHotplugMonitor {
 public:
  using ChangeCallback = std::function<void()>;

  virtual ~AudioHotplugMonitor() = default;

  // The adapter's type name, as listed by installed_adapters().
  virtual std::string adapter_name() const = 0;

  // Begins watching; a second start while watching replaces the callback.
  virtual void start(ChangeCallback on_change) = 0;
  // Ends watching. Idempotent.
  virtual void stop() = 0;
};

}  // namespace delvanook
