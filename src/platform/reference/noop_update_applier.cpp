/*
 * Turns a download path into a version and a directory by path arithmetic alone, and keeps each
 * staging and swap request in memory under one mutex. Queries return copies, so a caller can go on
 * reading them while other threads record.
 */
#include "platform/reference/noop_update_applier.h"

namespace delvanook::reference {

StagedUpdate NoopUpdateApplier::stage(const std::filesystem::path& downloaded) {
  std::filesystem::path file = downloaded;
  // "dir/1.4.0.zip/" names the same file as "dir/1.4.0.zip".
  if (!file.has_filename() && file.has_relative_path()) file = file.parent_path();
  // Only the last extension goes: "1.4.0.zip" gives "1.4.0", but a bare "1.4.0" would give "1.4".
  std::string version = file.stem().string();
  if (version.empty()) version = FALLBACK_VERSION;
  std::filesystem::path parent = file.parent_path();
  if (parent.empty()) parent = ".";
  StagedUpdate result{.new_version = std::move(version), .staged_path = std::move(parent)};
  std::lock_guard lock(mutex_);
  staged_.emplace_back(downloaded, result);
  return result;
}

void NoopUpdateApplier::swap_and_restart(const StagedUpdate& staged) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the throw, so whoever catches the exception already finds the request in
    // swap_calls().
    swap_calls_.push_back(staged);
  }
  throw NoopUpdateApplierRestarted(staged.new_version);
}

std::vector<std::pair<std::filesystem::path, StagedUpdate>> NoopUpdateApplier::staged() const {
  std::lock_guard lock(mutex_);
  return staged_;
}

std::vector<StagedUpdate> NoopUpdateApplier::swap_calls() const {
  std::lock_guard lock(mutex_);
  return swap_calls_;
}

void NoopUpdateApplier::reset() {
  std::lock_guard lock(mutex_);
  staged_.clear();
  swap_calls_.clear();
}

}  // namespace delvanook::reference
