/*
 * Gets the version to install from a package's file name, has the package staged under that
 * version, then hands over to the restart helper and ends the process. The StagedUpdate returned
 * by stage() carries the version that swap_and_restart() needs, so stage() has to succeed first.
 * Error results from the staging functions are turned into exceptions here.
 */
#include "infra/update/side_by_side_update_applier.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/text.h"
#include "infra/update/side_by_side.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("updater"); }

}  // namespace

std::string version_from_package_name(const fs::path& package) {
  const std::string name = package.filename().string();
  const std::string lower = text::to_lower_ascii(name);
  if (lower.starts_with("delvanook-") && lower.ends_with(".zip")) {
    // 10 is the length of "delvanook-" and 14 adds ".zip", so "DelvaNook-CPU-v2.1.0-windows.zip"
    // leaves "CPU-v2.1.0-windows".
    std::string middle = name.substr(10, name.size() - 14);
    // The release's own name: DelvaNook-{CPU|CUDA|GPU}-v{version}-windows.zip.
    for (const char* variant : {"cpu-v", "cuda-v", "gpu-v"}) {
      const std::string prefix = variant;
      // The 8 is the length of "-windows"; the size test demands at least one character of version
      // between prefix and suffix.
      if (text::to_lower_ascii(middle).starts_with(prefix) && text::to_lower_ascii(middle).ends_with("-windows") &&
          middle.size() > prefix.size() + 8)
        return middle.substr(prefix.size(), middle.size() - prefix.size() - 8);
    }
    // The update checker's: DelvaNook-{version}-{variant}.zip.
    if (const std::size_t dash = middle.rfind('-'); dash != std::string::npos && dash > 0) return middle.substr(0, dash);
  }
  // Names of neither form end here: "v2.1.0.zip" gives "2.1.0", and a bare "v.zip" gives
  // "unknown".
  std::string stem = package.stem().string();
  if (!stem.empty() && (stem.front() == 'v' || stem.front() == 'V')) stem.erase(0, 1);
  return stem.empty() ? "unknown" : stem;
}

SideBySideUpdateApplier::SideBySideUpdateApplier(fs::path install_root, SideBySideApplierOptions options)
    : install_root_(std::move(install_root)), options_(std::move(options)) {
  if (!options_.exit_process) options_.exit_process = [] { std::exit(0); };
}

StagedUpdate SideBySideUpdateApplier::stage(const fs::path& downloaded) {
  const std::string version = version_from_package_name(downloaded);
  logger()->info("SideBySideUpdateApplier: staging {} -> {}/versions/{}", downloaded.filename().string(),
                 install_root_.string(), version);
  auto staged = stage_zip(downloaded, install_root_, version);
  if (!staged.ok()) throw std::runtime_error(staged.message());
  return StagedUpdate{.new_version = version, .staged_path = *staged};
}

void SideBySideUpdateApplier::swap_and_restart(const StagedUpdate& staged) {
  logger()->info("SideBySideUpdateApplier: spawning helper for {}; will exit current process", staged.new_version);
  // The helper must be running before this process ends; if it can't start, the exception leaves
  // the current version running.
  if (Status s = spawn_helper(install_root_, staged.new_version); !s.ok()) throw std::runtime_error(s.message());
  options_.exit_process();
  std::abort();  // exit_process must not return
}

}  // namespace delvanook
