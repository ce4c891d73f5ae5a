/*
 * Keeps the update state in one small JSON file and decides from it whether a new version has
 * proved itself. Each operation loads the file into an UpdateState, changes fields and saves the
 * whole state again, so nothing is cached between calls. A hand-over makes a version current with
 * a count of zero, a heartbeat makes it the last good one, and the start-up check compares the
 * two. This code resets the boot count and reads it, but does not raise it.
 */
#include "infra/update/update_state.h"

#include <ctime>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "common/logging.h"
#include "infra/update/content_pool.h"
#include "infra/update/side_by_side.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("updater"); }

// Throws when the value is neither text nor null.
std::string text_value(const nlohmann::json& document, const char* key) {
  // A missing key counts as null. The exception for a wrong type ends up in UpdateState::load,
  // which then drops the whole document, not just this key.
  const auto it = document.find(key);
  if (it == document.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(std::string("not text: ") + key);
  return it->get<std::string>();
}

// A whole number, a float without a fraction, or decimal digits in text; null and "" are 0.
std::int64_t count_value(const nlohmann::json& document, const char* key) {
  const auto it = document.find(key);
  if (it == document.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // The round trip through an integer detects a fraction: 2.0 comes back as 2.0 and is accepted,
    // while 2.5 comes back as 2.0 and is refused.
    if (v != static_cast<double>(static_cast<std::int64_t>(v))) throw std::invalid_argument("fractional count");
    return static_cast<std::int64_t>(v);
  }
  if (it->is_string()) {
    std::string text = it->get<std::string>();
    if (text.empty()) return 0;
    std::size_t used = 0;
    const std::int64_t v = std::stoll(text, &used);
    // std::stoll stops at the first character it cannot use, so "3x" gives 3 with one character
    // used out of two and is refused here. Text without a number, or one out of range, already
    // throws inside stoll.
    if (used != text.size()) throw std::invalid_argument("bad count");
    return v;
  }
  throw std::invalid_argument("bad count");
}

std::string utc_now_iso(const Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  // gmtime_r yields UTC, which is what makes the fixed "+00:00" suffix true. Years count from 1900
  // and months from 0, so May 2026 arrives as 126 and 4. Fractions of a second are dropped.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// The result is all or nothing: one bad value discards the fields already read. The default state
// has an empty current_version, so check_for_rollback treats a damaged file as a first run. Keys
// not read here are not carried into a later save.
UpdateState UpdateState::load(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    const nlohmann::json document = nlohmann::json::parse(in);
    if (!document.is_object()) return {};
    UpdateState state;
    state.current_version = text_value(document, "current_version");
    state.previous_version = text_value(document, "previous_version");
    state.last_good_version = text_value(document, "last_good_version");
    state.pending_rollback_count = count_value(document, "pending_rollback_count");
    state.last_heartbeat = text_value(document, "last_heartbeat");
    // An element that is not text makes the conversion throw, which resets the whole state like
    // any other bad value.
    if (const auto it = document.find("bad_versions"); it != document.end() && !it->is_null())
      state.bad_versions = it->get<std::vector<std::string>>();
    return state;
  } catch (const std::exception&) {
    return {};
  }
}

nlohmann::ordered_json UpdateState::to_json() const {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["current_version"] = current_version;
  document["previous_version"] = previous_version;
  document["last_good_version"] = last_good_version;
  document["pending_rollback_count"] = pending_rollback_count;
  document["last_heartbeat"] = last_heartbeat;
  // Leaving the key out loses nothing, because load reads a missing list as an empty one.
  if (!bad_versions.empty()) document["bad_versions"] = bad_versions;
  return document;
}

bool UpdateState::save(const fs::path& path) const {
  try {
    atomic_write_file(path, dump_json(to_json(), JsonStyle{}));
    return true;
  } catch (const std::exception& e) {
    logger()->warn("Failed to save update state: {}", e.what());
    return false;
  }
}

fs::path state_path(const fs::path& appdata_dir) { return appdata_dir / UPDATE_STATE_FILE; }

bool mark_apply_started(const fs::path& appdata_dir, const std::string& new_version, const std::string& old_version) {
  UpdateState state = UpdateState::load(state_path(appdata_dir));
  // This comparison must come before current_version is overwritten. Going from 1.0 to 1.1 stores
  // previous 1.0 and current 1.1; applying 1.1 again finds it already current and leaves
  // previous_version alone.
  if (state.current_version != new_version) state.previous_version = old_version;
  state.current_version = new_version;
  state.pending_rollback_count = 0;
  if (state.last_good_version.empty()) state.last_good_version = old_version;
  return state.save(state_path(appdata_dir));
}

void mark_healthy(const fs::path& appdata_dir, const std::string& running_version,
                  const std::optional<fs::path>& install_root, std::size_t keep_n, const Clock& clock) {
  UpdateState state = UpdateState::load(state_path(appdata_dir));
  // Taken before the overwrite below, because the cleanup must still know which version was good
  // until now.
  const std::string old_good = state.last_good_version;
  state.last_good_version = running_version;
  state.pending_rollback_count = 0;
  state.last_heartbeat = utc_now_iso(clock);
  std::erase(state.bad_versions, running_version);
  state.save(state_path(appdata_dir));
  logger()->info("heartbeat: version {} marked healthy", running_version);
  if (!install_root) return;
  try {
    std::set<std::string> keep;
    // The set merges the two names when the running version was already the good one, and an empty
    // name, as on a state without a last good version, is not passed on as one to keep.
    for (const std::string& v : {running_version, old_good})
      if (!v.empty()) keep.insert(v);
    const std::size_t dirs = cleanup_old_versions(*install_root, keep_n, keep);
    std::size_t entries = 0;
    // The pool is collected after the version directories, so entries that only a removed version
    // used can go in the same pass. An installation without a pool directory skips this step.
    if (fs::is_directory(pool_dir(*install_root))) entries = gc_orphan_entries(pool_dir(*install_root));
    if (dirs || entries)
      logger()->info("heartbeat GC: removed {} version dirs and {} orphan pool entries", dirs, entries);
  } catch (const std::exception& e) {
    logger()->warn("heartbeat GC failed: {}", e.what());
  }
}

std::unique_ptr<OneShotTimer> schedule_heartbeat(const fs::path& appdata_dir, const std::string& running_version,
                                                 double delay_sec, const std::optional<fs::path>& install_root) {
  auto timer = std::make_unique<OneShotTimer>();
  // The callback captures copies, since it runs after this function has returned and the caller's
  // references may be gone by then.
  timer->start(
      delay_sec,
      [appdata_dir, running_version, install_root] {
        try {
          mark_healthy(appdata_dir, running_version, install_root);
        } catch (const std::exception& e) {
          logger()->warn("heartbeat failed: {}", e.what());
        }
      },
      "updater.heartbeat");
  return timer;
}

RollbackDecision check_for_rollback(const fs::path& appdata_dir, const std::string& running_version) {
  UpdateState state = UpdateState::load(state_path(appdata_dir));
  // With no recorded version there is nothing to compare against, so the running version becomes
  // its own baseline. Later checks of that same version cannot ask for a rollback, as it equals
  // last_good_version.
  if (state.current_version.empty()) {
    state.current_version = running_version;
    state.last_good_version = running_version;
    state.save(state_path(appdata_dir));
    return RollbackDecision{false, "", "first run"};
  }
  // With current 1.1, last good 1.0 and 1.1 running, a count of 1 gives no rollback and a count of
  // 2 gives one to 1.0. After a heartbeat of 1.1 both versions are equal and the count no longer
  // matters. The decision itself changes nothing in the file.
  if (running_version == state.current_version && !state.last_good_version.empty() &&
      running_version != state.last_good_version && state.pending_rollback_count >= 2) {
    return RollbackDecision{true, state.last_good_version,
                            fmt::format("failed to heartbeat {} times", state.pending_rollback_count)};
  }
  return RollbackDecision{};
}

}  // namespace delvanook
