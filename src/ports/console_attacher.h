#pragma once

#include <string>

namespace delvanook {

// Reconnects standard output and error to the terminal that launched the process.
// Thread-safety: implementations accept calls from any thread.
class ConsoleAttacher {
 public:
  virtual ~ConsoleAttacher() = default;

  // The adapter's type name, as listed by installed_adapters().
  virtual std::string adapter_name() const = 0;

  // Best effort and idempotent; does nothing without a parent console.
  virtual void attach_parent_console() = 0;
};

}  // namespace delvanook
