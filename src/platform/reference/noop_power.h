#pragma once

#include <mutex>
#include <string>

#include "ports/power_hint.h"

namespace delvanook::reference {

// Counts acquire/release pairs without touching the system.
// Thread-safe: every member may be called from any thread.
class NoopPower final : public PowerHint {
 public:
  std::string adapter_name() const override { return "NoopPower"; }

  // Raises the depth, and the peak with it.
  void acquire_high_perf() override;
  // Lowers the depth; at depth 0 it does nothing but a debug log line.
  void release_high_perf() override;

  int depth() const;
  // Highest depth reached so far.
  int peak_depth() const;

 private:
  mutable std::mutex mutex_;
  int depth_ = 0;
  int peak_depth_ = 0;
};

}  // namespace delvanook::reference
