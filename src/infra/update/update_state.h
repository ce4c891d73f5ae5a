#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/timer.h"

// The updater's books in the application data directory ("update_state.json"): the update
// checker records a hand-over before it restarts, the new version marks itself healthy once it
// has run for the heartbeat delay, and the start-up check tells whether the version under
// trial failed often enough that the launcher rolls back to the last good one. The stub
// launcher counts the boots in the same file (prepare_launch) and keeps the keys it does not
// know. The file is replaced atomically; functions run on the caller's thread (the heartbeat on
// its timer's) and are safe for distinct data directories.

namespace delvanook {

inline constexpr const char* UPDATE_STATE_FILE = "update_state.json";
// Seconds a new version must stay up before it counts as good.
inline constexpr double HEARTBEAT_DELAY_SEC = 60.0;

struct UpdateState {
  // The version that should be running.
  std::string current_version;
  // The version that was running before the last update.
  std::string previous_version;
  // The last version that stayed up for the heartbeat delay.
  std::string last_good_version;
  // Boots of current_version since the last heartbeat or update that did not reach the heartbeat.
  std::int64_t pending_rollback_count = 0;
  // UTC time of the last heartbeat, "2026-05-07T12:00:00+00:00".
  std::string last_heartbeat;
  // Versions the launcher rolled back from; never offered again (until one is marked healthy).
  std::vector<std::string> bad_versions;

  // A missing or unreadable file, a root that is not an object or a value that cannot be
  // converted reads as the all-default state; missing keys take their defaults.
  static UpdateState load(const std::filesystem::path& path);
  // Two-space indentation, the keys in declaration order ("bad_versions" only when not
  // empty). False (logged "Failed to save update
  // state: ...") when the file cannot be written.
  bool save(const std::filesystem::path& path) const;
  nlohmann::ordered_json to_json() const;

  bool operator==(const UpdateState&) const = default;
};

struct RollbackDecision {
  bool should_rollback = false;
  std::string target_version;
  std::string reason;

  bool operator==(const RollbackDecision&) const = default;
};

// `appdata_dir` / "update_state.json".
std::filesystem::path state_path(const std::filesystem::path& appdata_dir);

// Records the hand-over from `old_version` to `new_version` right before the restart helper
// starts: the new version becomes current with a boot count of 0 (repeated applies never add
// up to a rollback), previous_version is set unless the same version was already current, and
// an empty last-good version becomes `old_version`. False when the state could not be saved.
bool mark_apply_started(const std::filesystem::path& appdata_dir, const std::string& new_version,
                        const std::string& old_version);

// Marks `running_version` good (count 0, heartbeat time from `clock`, no longer bad). With an install root it
// then removes old version directories (keeping the running and the previous last-good
// version) and orphan pool entries; failures there are logged and do not undo the mark.
void mark_healthy(const std::filesystem::path& appdata_dir, const std::string& running_version,
                  const std::optional<std::filesystem::path>& install_root = std::nullopt, std::size_t keep_n = 2,
                  const Clock& clock = system_clock());

// Starts a one-shot timer ("updater.heartbeat") that runs mark_healthy after `delay_sec`;
// what it throws is logged ("heartbeat failed: ..."). Destroying or cancelling the timer
// before it fires prevents the mark.
std::unique_ptr<OneShotTimer> schedule_heartbeat(const std::filesystem::path& appdata_dir,
                                                 const std::string& running_version,
                                                 double delay_sec = HEARTBEAT_DELAY_SEC,
                                                 const std::optional<std::filesystem::path>& install_root = std::nullopt);

// The start-up check for the running version. On the very first run (no current version
// recorded) it records the running version as current and good ("first run"). Rolls back to
// last_good_version ("failed to heartbeat {n} times") when the running version is the recorded
// current one, differs from a known last-good version, and failed 2 or more boots.
RollbackDecision check_for_rollback(const std::filesystem::path& appdata_dir, const std::string& running_version);

}  // namespace delvanook
