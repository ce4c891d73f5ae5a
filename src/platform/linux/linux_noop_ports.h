#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "ports/console_attacher.h"
#include "ports/update_applier.h"

namespace delvanook::linux_pack {

// A program started from a terminal already writes to it, and one started from the menu has
// no terminal to attach to: nothing to do. The first call says so in the log.
// Thread-safe.
class LinuxConsoleAttacher final : public ConsoleAttacher {
 public:
  std::string adapter_name() const override { return "LinuxConsoleAttacher"; }
  void attach_parent_console() override;

 private:
  std::atomic<bool> logged_{false};
};

// On Linux the package manager installs new versions; the program does not replace itself.
// stage() touches nothing and hands back the file's name as the version (as the reference
// applier does); swap_and_restart() logs and throws std::runtime_error instead of restarting.
// Thread-safe: stateless.
class LinuxUpdateApplier final : public UpdateApplier {
 public:
  std::string adapter_name() const override { return "LinuxUpdateApplier"; }
  StagedUpdate stage(const std::filesystem::path& downloaded) override;
  [[noreturn]] void swap_and_restart(const StagedUpdate& staged) override;
};

}  // namespace delvanook::linux_pack
