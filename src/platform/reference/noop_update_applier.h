#pragma once

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ports/update_applier.h"

namespace delvanook::reference {

// Thrown by NoopUpdateApplier::swap_and_restart in place of ending the process.
class NoopUpdateApplierRestarted : public std::runtime_error {
 public:
  explicit NoopUpdateApplierRestarted(const std::string& new_version)
      : std::runtime_error("fake updater: would have restarted into " + new_version) {}
};

// Records staging and swap requests without reading or writing any file.
// Thread-safe: every member may be called from any thread.
class NoopUpdateApplier final : public UpdateApplier {
 public:
  // Version used when the downloaded file's name yields none.
  static constexpr const char* FALLBACK_VERSION = "fake-version";

  std::string adapter_name() const override { return "NoopUpdateApplier"; }

  // Version = file name without its last extension; staged_path = the file's directory.
  StagedUpdate stage(const std::filesystem::path& downloaded) override;
  // Records `staged`, then throws NoopUpdateApplierRestarted.
  [[noreturn]] void swap_and_restart(const StagedUpdate& staged) override;

  // Every (downloaded, result) pair of stage(), oldest first.
  std::vector<std::pair<std::filesystem::path, StagedUpdate>> staged() const;
  // Every handle passed to swap_and_restart(), oldest first.
  std::vector<StagedUpdate> swap_calls() const;
  // Empties both lists.
  void reset();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, StagedUpdate>> staged_;
  std::vector<StagedUpdate> swap_calls_;
};

}  // namespace delvanook::reference
