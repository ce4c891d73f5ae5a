#pragma once

#include <atomic>
#include <string>

#include "ports/console_attacher.h"

namespace delvanook::reference {

// Counts attach requests; the process keeps whatever console it has.
// Thread-safe: every member may be called from any thread.
class NoopConsole final : public ConsoleAttacher {
 public:
  std::string adapter_name() const override { return "NoopConsole"; }

  void attach_parent_console() override { ++attach_calls_; }

  int attach_calls() const { return attach_calls_; }

 private:
  std::atomic<int> attach_calls_{0};
};

}  // namespace delvanook::reference
