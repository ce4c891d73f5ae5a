#pragma once

#include <atomic>
#include <string>

#include "ports/autostart_manager.h"

namespace delvanook::reference {

// Autostart as one in-memory flag.
// Thread-safe: every member may be called from any thread.
class FakeAutostart final : public AutostartManager {
 public:
  explicit FakeAutostart(bool enabled = false) : enabled_(enabled) {}

  std::string adapter_name() const override { return "FakeAutostart"; }

  bool is_enabled() const override { return enabled_; }
  // Sets the flag; always true.
  bool enable() override {
    enabled_ = true;
    return true;
  }
  // Clears the flag; always true.
  bool disable() override {
    enabled_ = false;
    return true;
  }
  std::string describe() const override { return "<fake in-memory autostart>"; }

 private:
  std::atomic<bool> enabled_;
};

}  // namespace delvanook::reference
