/*
 * Implements the console and update ports without touching a console or any file: the methods log
 * instead, and a requested switch ends in an exception.
 */
#include "platform/linux/linux_noop_ports.h"

#include <stdexcept>

#include "common/logging.h"

namespace delvanook::linux_pack {

void LinuxConsoleAttacher::attach_parent_console() {
  // exchange returns the old value, so of several concurrent first calls only one logs.
  if (logged_.exchange(true)) return;
  get_logger("platform.linux")
      ->debug("LinuxConsoleAttacher: nothing to attach on Linux (standard output is inherited from the launcher)");
}

StagedUpdate LinuxUpdateApplier::stage(const std::filesystem::path& downloaded) {
  // Drops the last extension only: app-1.2.deb gives app-1.2. A path without a file name gives an
  // empty stem.
  std::string version = downloaded.stem().string();
  if (version.empty()) version = "unknown";
  get_logger("platform.linux")
      ->info("LinuxUpdateApplier: {} not staged; on Linux updates are installed by the package manager",
             downloaded.filename().string());
  return StagedUpdate{.new_version = version, .staged_path = downloaded.parent_path()};
}

void LinuxUpdateApplier::swap_and_restart(const StagedUpdate& staged) {
  const std::string message = "LinuxUpdateApplier: cannot switch to " + staged.new_version +
                              "; on Linux install the new package with the package manager";
  get_logger("platform.linux")->warn("{}", message);
  throw std::runtime_error(message);
}

}  // namespace delvanook::linux_pack
