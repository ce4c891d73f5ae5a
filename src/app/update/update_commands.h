#pragma once

#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/context/components.h"
#include "app/settings/process_restart.h"
#include "common/logging.h"
#include "common/status.h"
#include "common/worker_thread.h"
#include "infra/update/update_checker.h"

// The application's side of self-update: creates the update checker, schedules its periodic
// checks, turns its events into the settings window's status line and tray notifications,
// answers the update buttons, stages a downloaded package in the background and hands the
// process over to the restart helper.

namespace delvanook {

// Seconds from start (or from switching the periodic check on) to the first check.
inline constexpr double FIRST_UPDATE_CHECK_DELAY_SEC = 30.0;
// Seconds between periodic checks (6 hours).
inline constexpr double UPDATE_CHECK_INTERVAL_SEC = 21'600.0;
// Title of the update notifications.
inline constexpr const char* UPDATE_NOTIFY_TITLE = "DelvaNook — обновление";

// The update checker's operations the application uses (UpdateChecker in the program, a fake in
// tests). Thread-safety: as UpdateChecker (every member from any thread, also from on_event).
class UpdateEngine {
 public:
  virtual ~UpdateEngine() = default;
  virtual void start_heartbeat() = 0;
  virtual void check_now(bool channel_switch) = 0;
  virtual void download_async(const UpdateInfo& info) = 0;
  // The staged directory; absent after an ERROR event.
  virtual std::optional<std::filesystem::path> stage_downloaded(const UpdateInfo& info,
                                                                const std::filesystem::path& package) = 0;
  // True when the restart helper runs and this process must end now.
  virtual bool apply_downloaded(const UpdateInfo& info, const std::optional<std::filesystem::path>& package) = 0;
  virtual void set_channel(const std::string& channel) = 0;
  virtual void shutdown() = 0;
};

// Builds the engine from the checker's options (its on_event already set); may throw.
using UpdateEngineFactory = std::function<std::unique_ptr<UpdateEngine>(UpdateCheckerOptions)>;

// The program's engine: an UpdateChecker. In a build without an update signing key it still
// keeps the books (rollback check, heartbeat) and refuses each check with an ERROR event.
std::unique_ptr<UpdateEngine> make_update_checker_engine(UpdateCheckerOptions options);

// One pending callback after a delay; scheduling again replaces the pending one.
// Thread-safety: every member from any thread, also from inside the callback (stop excepted).
class CheckTimer {
 public:
  virtual ~CheckTimer() = default;
  // `name` names the timer in the log.
  virtual void schedule(double delay_sec, const std::string& name, std::function<void()> callback) = 0;
  // Drops the pending callback; one already running finishes.
  virtual void cancel() = 0;
  // Cancels and joins the timer's thread; nothing runs afterwards.
  virtual void stop() = 0;
};

// CheckTimer over one owned thread (started at the first schedule, joined by stop or the
// destructor). What the callback throws is logged.
class ThreadCheckTimer final : public CheckTimer {
 public:
  ThreadCheckTimer() = default;
  ~ThreadCheckTimer() override;
  ThreadCheckTimer(const ThreadCheckTimer&) = delete;
  ThreadCheckTimer& operator=(const ThreadCheckTimer&) = delete;

  void schedule(double delay_sec, const std::string& name, std::function<void()> callback) override;
  void cancel() override;
  void stop() override;
  // True while a callback is pending.
  bool pending() const;

 private:
  void loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::function<void()> callback_;
  std::string name_;
  bool stopping_ = false;
  std::thread thread_;
};

struct UpdateCommandsOptions {
  // Builds the engine at init; empty: the updater stays absent.
  UpdateEngineFactory make_engine = make_update_checker_engine;
  // The periodic check's timer; null: a ThreadCheckTimer.
  std::shared_ptr<CheckTimer> timer;
  // The installation the update is staged into; absent resolves it from the running executable.
  std::optional<std::filesystem::path> install_root;
  double first_check_delay_sec = FIRST_UPDATE_CHECK_DELAY_SEC;
  double check_interval_sec = UPDATE_CHECK_INTERVAL_SEC;
};

// Thread-safety: attach, init and shutdown on the main thread; the buttons and predicates from
// any thread (the settings window polls the predicates every 500 ms on the UI thread); events
// arrive on the engine's threads. The destructor shuts down.
class UpdateCommands final : public UpdaterControl {
 public:
  explicit UpdateCommands(UpdateCommandsOptions options = {});
  ~UpdateCommands() override;
  UpdateCommands(const UpdateCommands&) = delete;
  UpdateCommands& operator=(const UpdateCommands&) = delete;

  void attach(UpdaterHost host) override;
  // Start-up rollback check, the engine, its heartbeat and the first periodic check. A failure
  // is logged ("Updater init failed: ...") and leaves the updater absent.
  void init() override;
  void cancel_auto_check() override;
  // Stops the timer, the engine (a running download ends) and the staging thread.
  void shutdown() override;

  void check_now() override;
  void download_update() override;
  // Hands the process over to the restart helper; returns only when that could not be done.
  void apply_update() override;
  bool is_update_downloadable() const override;
  // True when the offered version's real executable is staged in the installation.
  bool is_update_ready() const override;
  std::string status_text() const override;
  void switch_channel(const std::string& channel) override;
  void set_auto_check(bool enabled) override;

  // The engine's event callback (the engine's threads).
  void on_update_event(const UpdateEvent& event);
  // The periodic check: checks and schedules the next one, unless checks are off.
  void auto_check_tick();
  // True while the engine exists.
  bool available() const;

 private:
  std::shared_ptr<UpdateEngine> engine() const;
  void set_status(std::string text);
  void schedule_first_check();
  void notify_ready(const std::string& version);
  void start_prestage(const UpdateInfo& info, const std::filesystem::path& package);
  Result<std::filesystem::path> install_root() const;

  UpdateCommandsOptions options_;
  UpdaterHost host_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<CheckTimer> timer_;

  mutable std::mutex mutex_;
  std::shared_ptr<UpdateEngine> engine_;
  std::string status_;
  std::optional<UpdateInfo> latest_info_;
  std::optional<std::filesystem::path> downloaded_path_;
  bool stopped_ = false;

  std::mutex prestage_mutex_;
  WorkerThread prestage_;
};

// The command a restart starts: in a side-by-side installation whose launcher exists, the
// launcher alone (so its choice of version and its rollback rules apply); otherwise
// `fallback` (this executable and its arguments), absent when that is unknown.
std::optional<RestartCommand> restart_command_for(const Result<std::filesystem::path>& install_root,
                                                  const std::optional<RestartCommand>& fallback);

}  // namespace delvanook
