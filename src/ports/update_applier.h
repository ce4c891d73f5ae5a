#pragma once

#include <filesystem>
#include <string>

#include "ports/port_types.h"

namespace delvanook {

// Installs a downloaded, verified update and restarts into it.
// Thread-safety: implementations accept calls from any thread.
class UpdateApplier {
 public:
  virtual ~UpdateApplier() = default;

  // The adapter's type name, as listed by installed_adapters().
  virtual std::string adapter_name() const = 0;

  // Unpacks `downloaded` into a staging area without touching the running installation.
  // Throws on a bad archive.
  virtual StagedUpdate stage(const std::filesystem::path& downloaded) = 0;
  // Replaces the installation with `staged` and restarts. Never returns: platform adapters
  // end the process, others throw.
  [[noreturn]] virtual void swap_and_restart(const StagedUpdate& staged) = 0;
};

}  // namespace delvanook
