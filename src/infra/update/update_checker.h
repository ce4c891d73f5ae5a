#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/event.h"
#include "common/status.h"
#include "common/timer.h"
#include "infra/update/downloader.h"
#include "infra/update/ed25519.h"
#include "infra/update/manifest.h"
#include "infra/update/update_state.h"

// The application's one entry point to self-update: checks the release manifest, downloads
// the update (the delta through the content pool when the installation is side-by-side, else
// the full package), stages it, hands over to the restart helper, and runs the heartbeat.
// Progress is reported through one event callback. At most one check or download runs at a
// time; its rules are the pure transition function checker_step, which UpdateChecker applies
// under its mutex.

namespace delvanook {

enum class UpdateEventType { CHECKING, NO_UPDATE, UPDATE_AVAILABLE, DOWNLOADING, DOWNLOAD_PROGRESS, DOWNLOAD_READY, ERROR };

// "checking", "no_update", "update_available", "downloading", "download_progress",
// "download_ready", "error".
const char* update_event_type_name(UpdateEventType type);

struct UpdateEvent {
  UpdateEventType type = UpdateEventType::ERROR;
  std::string message;
  std::optional<UpdateInfo> info;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  // The downloaded package; absent for a delta-staged update.
  std::optional<std::filesystem::path> downloaded_path;
};

// What the checker is doing.
enum class CheckerActivity { IDLE, CHECKING, DOWNLOADING };

struct CheckerStatus {
  CheckerActivity activity = CheckerActivity::IDLE;
  // Set by shutdown(), never cleared.
  bool stopped = false;

  bool operator==(const CheckerStatus&) const = default;
};

enum class CheckerInput {
  CHECK_REQUESTED,     // check_now()
  DOWNLOAD_REQUESTED,  // download_async()
  CHECK_FINISHED,      // the check worker is done (before it emits its outcome)
  DOWNLOAD_FINISHED,   // the download worker is done (after its last event)
  SHUTDOWN,            // shutdown()
};

enum class CheckerAction {
  START_CHECK_WORKER,
  START_DOWNLOAD_WORKER,
  EMIT_REFUSAL,      // one ERROR with the step's message, on the caller's thread
  SET_STOP,          // running and later transfers end with "download cancelled"
  CANCEL_HEARTBEAT,
};

struct CheckerStep {
  CheckerStatus next;
  std::vector<CheckerAction> actions;
  // The ERROR message of EMIT_REFUSAL.
  std::string message;

  bool operator==(const CheckerStep&) const = default;
};

// The checker's rules: a request while a check or download runs is refused ("check already in
// progress", "another update task is in progress"); after shutdown a check is refused ("updater
// is shut down") and a download ends at once ("download cancelled"). Pure.
CheckerStep checker_step(CheckerStatus status, CheckerInput input);

// The update a channel-switch check offers: the manifest's release whenever it is for this
// channel and variant and not the installed version, even when it is older; version order,
// min_from_version and the rollout share are not consulted. Pure.
std::optional<UpdateInfo> channel_switch_update(const Manifest& manifest, const std::string& current_version,
                                                const std::string& current_variant, const std::string& current_channel);

struct UpdateCheckerOptions {
  // Manifest address with "{channel}" and "{variant}" placeholders.
  std::string manifest_url_template;
  // The running build's version and variant.
  std::string current_version;
  std::string current_variant;
  // The configured update channel ("stable", "beta").
  std::string current_channel;
  // Places this installation in the rollout share.
  std::string install_id;
  // The application data directory (update_state.json, "update-cache").
  std::filesystem::path appdata_dir;
  // Receives every event on the thread that produced it; what it throws is logged.
  std::function<void(const UpdateEvent&)> on_event;
  // The installation to update; absent resolves it from the running executable.
  std::optional<std::filesystem::path> install_root;
  // Keys the manifest must be signed with; empty uses the build's trusted keys.
  std::vector<Ed25519PublicKey> trusted_keys;
  // Time allowed for the manifest and the file map, in seconds.
  double fetch_timeout_sec = 10.0;
  // Retries and time-outs of the full package download.
  DownloadOptions download;
  // Retries and time-outs of each content-pool file.
  BlobOptions blob;
  // Seconds the running version must stay up to count as good.
  double heartbeat_delay_sec = HEARTBEAT_DELAY_SEC;
  // Passed to the restart helper as the process to wait for; absent uses this process.
  std::optional<std::int64_t> helper_wait_pid;
};

// Thread-safety: every member may be called from any thread, including from inside on_event,
// except the destructor (not from inside on_event). Workers are owned threads; shutdown() and
// the destructor stop and join them.
class UpdateChecker {
 public:
  explicit UpdateChecker(UpdateCheckerOptions options);
  ~UpdateChecker();
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  // Schedules the heartbeat of this run (call once at start-up).
  void start_heartbeat();
  // Stops the checker: a running download ends with "download cancelled", the heartbeat is
  // cancelled, the workers are joined (all but the calling one).
  void shutdown();

  UpdateState get_state() const;
  CheckerStatus status() const;
  // The channel of later checks (set before a channel-switch check).
  void set_channel(const std::string& channel);
  std::string channel() const;

  // Emits CHECKING, then one of NO_UPDATE, UPDATE_AVAILABLE or ERROR, from a worker thread.
  // With `channel_switch` the channel's release is offered even when it is older.
  void check_now(bool channel_switch = false);
  // Emits DOWNLOADING, DOWNLOAD_PROGRESS events, then DOWNLOAD_READY or ERROR.
  void download_async(const UpdateInfo& info);
  // Stages a downloaded package into the installation; absent after an ERROR event.
  std::optional<std::filesystem::path> stage_downloaded(const UpdateInfo& info, const std::filesystem::path& zip_path);
  // Stages `zip_path` (when given; otherwise the version is already staged), records the
  // hand-over and starts the restart helper. True when the caller must now end the process.
  bool apply_downloaded(const UpdateInfo& info, const std::optional<std::filesystem::path>& zip_path = std::nullopt);

  // The download directory, "update-cache" under the data directory.
  std::filesystem::path download_dir() const { return download_dir_; }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Applies `input` under the mutex and returns the step.
  CheckerStep advance(CheckerInput input);
  void emit(const UpdateEvent& event) const;
  void emit_error(const std::string& message, const std::optional<UpdateInfo>& info = std::nullopt) const;
  void start_worker(std::function<void()> body);
  void join_workers();
  void run_check(bool channel_switch);
  void run_download(const UpdateInfo& info);
  bool try_delta(const UpdateInfo& info, const std::function<void(std::uint64_t, std::uint64_t)>& progress);
  Result<std::filesystem::path> install_root() const;
  std::span<const Ed25519PublicKey> keys() const;

  UpdateCheckerOptions options_;
  std::filesystem::path download_dir_;
  mutable std::mutex mutex_;
  CheckerStatus status_;
  std::string channel_;
  Event stop_;
  std::mutex workers_mutex_;
  std::list<Worker> workers_;
  std::mutex heartbeat_mutex_;
  std::unique_ptr<OneShotTimer> heartbeat_;
};

// Runs check_for_rollback once at start-up and logs the decision; switching the installed
// version is the stub launcher's job. Returns the decision.
RollbackDecision perform_startup_rollback_check(const std::filesystem::path& appdata_dir,
                                                const std::string& current_version);

}  // namespace delvanook
