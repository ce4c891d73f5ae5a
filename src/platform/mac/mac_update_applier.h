#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac/mac_system_api.h"
#include "ports/update_applier.h"

namespace delvanook {

inline constexpr const char* MAC_BUNDLE_NAME = "DelvaNook.app";

// The version in a bundle's Contents/Info.plist: CFBundleShortVersionString, else
// CFBundleVersion, else absent. A binary property list is converted with plutil first.
std::optional<std::string> read_bundle_version(const std::filesystem::path& bundle, MacSystemApi& api);

// UpdateApplier of a macOS installation (one bundle, DelvaNook.app). stage() turns a disk image,
// a zip archive or an unpacked bundle into a checked copy under the staging root; swap_and_restart
// starts the swap helper (`helper_command` followed by the staged bundle, the installed bundle and
// this process's id) and ends the process, so the running bundle is never changed from inside.
// Thread-safety: stage may be called from any thread, one call at a time per staging directory
// (each call makes its own).
class MacUpdateApplier final : public UpdateApplier {
 public:
  MacUpdateApplier(std::shared_ptr<MacSystemApi> api, std::vector<std::string> helper_command);

  std::string adapter_name() const override { return "MacUpdateApplier"; }
  StagedUpdate stage(const std::filesystem::path& downloaded) override;
  [[noreturn]] void swap_and_restart(const StagedUpdate& staged) override;

  std::filesystem::path staging_root() const;
  // The nearest directory named "*.app" from the running executable upwards, or absent.
  std::optional<std::filesystem::path> installed_bundle() const;

 private:
  std::filesystem::path stage_into(const std::filesystem::path& downloaded, const std::filesystem::path& dir);
  std::filesystem::path stage_disk_image(const std::filesystem::path& image, const std::filesystem::path& dir);

  std::shared_ptr<MacSystemApi> api_;
  std::vector<std::string> helper_command_;
};

// What the swap helper is told.
struct MacSwapRequest {
  // The checked bundle under the staging root.
  std::filesystem::path staged_bundle;
  // The bundle the program runs from.
  std::filesystem::path installed_bundle;
  // The old process, to wait for.
  int old_pid = 0;
  // Where the installed version is recorded.
  std::filesystem::path installed_version_file;
};

// The helper's command line after its option: staged bundle, installed bundle, old process id.
// Absent when the words do not fit (two bundle paths ending in ".app" and a positive id).
std::optional<MacSwapRequest> parse_mac_swap_arguments(const std::vector<std::string>& words,
                                                       const std::filesystem::path& installed_version_file);

// Option that starts the program as the swap helper.
inline constexpr const char* MAC_SWAP_HELPER_OPTION = "--mac-swap-helper";

// Sibling the helper fills before swapping it in: "{installed}.incoming".
std::filesystem::path mac_incoming_bundle(const std::filesystem::path& installed);

// The swap helper, run after the program has exited: waits for the old process (killing it after
// 10 s), copies the staged bundle beside the installed one, swaps the two in one step and removes
// the old copy, records the new version, reopens the program and deletes the staged bundle. A
// kill at any point leaves a complete bundle (old or new) at the installed path. Returns the exit
// code; `log_line` gets each "[mac-updater] " line.
int run_mac_swap_helper(const MacSwapRequest& request, MacSystemApi& api,
                        const std::function<void(const std::string&)>& log_line);

}  // namespace delvanook
