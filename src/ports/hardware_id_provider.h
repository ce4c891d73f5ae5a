#pragma once

#include <optional>
#include <string>

namespace delvanook {

// A stable per-machine seed for the anonymous install identifier.
// Thread-safety: implementations accept calls from any thread.
class HardwareIdProvider {
 public:
  virtual ~HardwareIdProvider() = default;

  // The adapter's type name, as listed by installed_adapters().
  virtual std::string adapter_name() const = 0;

  // Same text for this machine and system installation; absent when unreadable. Returns
  // within about 100 ms, as it runs during start-up.
  virtual std::optional<std::string> read_machine_seed() const = 0;
};

}  // namespace delvanook
