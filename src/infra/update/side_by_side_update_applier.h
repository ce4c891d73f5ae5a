#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "ports/update_applier.h"

namespace delvanook {

// The version a downloaded full package installs, from its file name:
// "DelvaNook-{version}-{variant}.zip" (the update checker's name), "DelvaNook-CPU-v{version}-windows.zip"
// (the release's own), otherwise the name without its extension and one leading "v";
// "unknown" when nothing is left.
std::string version_from_package_name(const std::filesystem::path& package);

struct SideBySideApplierOptions {
  // Ends the process after the restart helper was started; the program passes std::exit(0),
  // tests pass a function that throws. Must not return.
  std::function<void()> exit_process;
};

// UpdateApplier for a side-by-side installation folder: stage() puts the package's version
// tree beside the running version (through the content pool, switched in atomically),
// swap_and_restart() starts the installation's restart helper (which switches current.txt once
// this process is gone and starts the new version) and ends the process.
// Thread-safety: calls from any thread; the caller never stages the same version twice at once.
class SideBySideUpdateApplier final : public UpdateApplier {
 public:
  SideBySideUpdateApplier(std::filesystem::path install_root, SideBySideApplierOptions options = {});

  std::string adapter_name() const override { return "SideBySideUpdateApplier"; }
  // Throws std::runtime_error with the staging error.
  StagedUpdate stage(const std::filesystem::path& downloaded) override;
  // Throws std::runtime_error with the helper's start error; otherwise ends the process.
  [[noreturn]] void swap_and_restart(const StagedUpdate& staged) override;

 private:
  std::filesystem::path install_root_;
  SideBySideApplierOptions options_;
};

}  // namespace delvanook
