#pragma once

#include <string>

namespace delvanook {

// Launch at user login. Every operation is idempotent.
// Thread-safety: implementations accept calls from any thread.
class AutostartManager {
 public:
  virtual ~AutostartManager() = default;

  // The adapter's type name, as listed by installed_adapters().
  virtual std::string adapter_name() const = 0;

  // Reads the operating system's own record, never a cached flag.
  virtual bool is_enabled() const = 0;
  // Creates or overwrites the entry; false only on a hard error (access denied, full disk).
  virtual bool enable() = 0;
  // Removes the entry; true also when there was none.
  virtual bool disable() = 0;
  // Human-readable location of the entry, for a hint in the UI.
  virtual std::string describe() const = 0;
};

}  // namespace delvanook
