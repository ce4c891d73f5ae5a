#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/event.h"
#include "common/status.h"
#include "infra/update/downloader.h"
#include "infra/update/filemap.h"

// Staging a new version beside the running one in a side-by-side installation (layout in
// launcher_contract.h). The new tree is built under "versions/{v}.partial" from hard links into
// the content pool and appears as "versions/{v}" only through one rename of the complete tree,
// so a version directory that exists is always whole, whatever moment the process dies at.
// The restart helper then switches current.txt once the application has exited.
// Functions block the calling thread; nothing here locks, and the caller never stages the same
// version twice at once. Distinct installations are independent.

namespace delvanook {

enum class LayoutKind { SIDE_BY_SIDE, LEGACY, UNKNOWN };

// "side_by_side", "legacy", "unknown".
const char* layout_kind_name(LayoutKind kind);

struct InstallLayout {
  LayoutKind kind = LayoutKind::UNKNOWN;
  std::filesystem::path install_root;
  // The program of a legacy (single-folder) installation; set only for LEGACY.
  std::optional<std::filesystem::path> legacy_main_exe;
};

// SIDE_BY_SIDE when "versions" is a directory and "current.txt" and "updater.exe" exist;
// LEGACY when "DelvaNook.exe" and the directory "_internal" exist; UNKNOWN otherwise.
InstallLayout detect_install_layout(const std::filesystem::path& install_root);

// The install root of the running executable (links resolved): the directory above
// "versions" when it runs from versions/{version}/, otherwise its own directory.
Result<std::filesystem::path> resolve_install_root();

// Replaces `to` by `from` with rename(); a permission error (a scanner holding a file) is
// retried, 6 attempts in all with waits of 0.05, 0.1, 0.2, 0.4 and 0.8 s. Throws
// std::filesystem::filesystem_error with the last error.
void move_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);

// Called with the name of each step staging reaches ("partial_created", "file_linked",
// "tree_complete", "old_moved_aside", "swapped", "old_removed"), so that tests can stop the
// process at each of them. Must not throw.
using StagingStepHook = std::function<void(std::string_view step)>;

// Told the bytes of the file map accounted for so far and its total; what it throws is ignored.
using StagingProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct StagingOptions {
  // Observes the steps (tests only); empty in the program.
  StagingStepHook on_step;
  // Passed to each pool fetch of stage_via_delta (retries, time-out); its stop is replaced by
  // the stop flag given to stage_via_delta.
  BlobOptions blob;
};

// Stages the "versions/{new_version}/" subtree of a full update package (a zip of the whole
// installation) into "versions/{new_version}" and returns that path; returns it at once when
// the version is already staged. Failures (kind failed, messages "ZIP not found: {path}",
// "bad zip: ...", "ZIP {name} contains no files under {prefix} — wrong layout? ...",
// "refusing suspicious zip path: '{member}'", "refusing zip path that escapes staging dir:
// '{member}'", "pool add failed for {rel}: ...", "write failed: ...", "staged tree missing
// DelvaNook-real.exe") leave no partial tree behind and never lose an earlier version.
Result<std::filesystem::path> stage_zip(const std::filesystem::path& zip_path, const std::filesystem::path& install_root,
                                        const std::string& new_version, const StagingOptions& options = {});

// Stages `filemap` into "versions/{new_version}", fetching the files the pool lacks from
// `files_pool_url` (each checked against the map's digest and size). `stop` is polled per
// entry ("delta staging cancelled", kind cancelled). Other failures: "delta fetch failed for
// {path} ({digest}): ...", "hardlink failed for {path}: ...", "delta stage write failed: ...",
// "staged tree missing DelvaNook-real.exe". Same guarantees as stage_zip.
Result<std::filesystem::path> stage_via_delta(const Filemap& filemap, const std::string& files_pool_url,
                                              const std::filesystem::path& install_root,
                                              const std::string& new_version, const StagingProgress& on_progress = {},
                                              const Event* stop = nullptr, const StagingOptions& options = {});

// Starts "updater.exe" of the installation with restart_helper_arguments(install_root,
// new_version, pid), detached, and returns at once. Errors (nothing started): "updater helper
// not found at {path}. This install pre-dates the side-by-side layout; manual reinstall
// required.", "target version not staged: {path}", "could not start {path}".
Status spawn_helper(const std::filesystem::path& install_root, const std::string& new_version,
                    std::optional<std::int64_t> pid = std::nullopt);

// Removes version directories (transient ones included) beyond the `keep_n` highest versions,
// except those named in `keep_versions`; returns how many went. Failures are logged and skipped.
std::size_t cleanup_old_versions(const std::filesystem::path& install_root, std::size_t keep_n = 2,
                                 const std::set<std::string>& keep_versions = {});

}  // namespace delvanook
