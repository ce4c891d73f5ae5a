#pragma once

#include <string>

namespace delvanook {

// Asks the system not to throttle the process while a recording is recognised.
// Reference-counted: the system state changes only on the 0->1 and 1->0 edges, and a
// release at depth 0 is ignored.
// Thread-safety: implementations accept calls from any thread.
class PowerHint {
 public:
  virtual ~PowerHint() = default;

  // The adapter's type name, as listed by installed_adapters().
  virtual std::string adapter_name() const = 0;

  virtual void acquire_high_perf() = 0;
  virtual void release_high_perf() = 0;
};

}  // namespace delvanook
