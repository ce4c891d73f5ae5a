#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/context/app_context.h"
#include "app/context/components.h"
#include "app/file_sources.h"
#include "app/mac_startup.h"
#include "app/files/file_commands.h"
#include "app/meetings/meeting_commands.h"
#include "app/models/model_loading.h"
#include "app/session/dictation_session.h"
#include "app/settings/config_file_watcher.h"
#include "app/settings/process_restart.h"
#include "app/settings/settings_commands.h"
#include "common/event.h"
#include "core/config/config.h"
#include "ports/autostart_manager.h"

// The application controller: a thin shell that loads the configuration, builds the shared
// context and the command groups (dictation session, model loading, the commands not yet
// available), starts everything in order, wires the tray to the groups and shuts down once.

namespace delvanook {

// Where the controller keeps its files; tests point them into a temporary directory.
struct AppOptions {
  // The configuration file; absent = the standard location.
  std::optional<std::filesystem::path> config_path;
  // The application data directory (pid file, request queue); absent = the paths port's.
  std::optional<std::filesystem::path> app_data_dir;
  // Recording kept after a stop trigger so the last word is not cut, seconds.
  double stop_tail_sec = 1.0;
  // Wait before a stopped wake-word listener is started again after a take, seconds.
  double wakeword_restart_delay_sec = 1.5;
  // What a restart starts again; absent = the process cannot restart itself.
  std::optional<RestartCommand> restart_command;
  // Ends the process after a restart spawned its replacement; empty = hard_exit_process.
  std::function<void(int code)> hard_exit;
};

// Name of the pid file in the application data directory.
inline constexpr const char* PID_FILE_NAME = "app.pid";
// How long cleanup waits for the UI thread, in seconds.
inline constexpr double UI_STOP_TIMEOUT_SEC = 2.0;

// Thread-safety: construction, run, cleanup and the tray callbacks belong to the main thread;
// signal_handler too (signals arrive through the event loop). start_file_transcription and the
// groups' own operations may be used from any thread (see their headers).
class DelvaNookApp {
 public:
  DelvaNookApp(AppComponents components, AppOptions options = {});
  // Runs cleanup when run() did not.
  ~DelvaNookApp();
  DelvaNookApp(const DelvaNookApp&) = delete;
  DelvaNookApp& operator=(const DelvaNookApp&) = delete;

  // Starts the external file sources in order: on macOS the open-files handler; the request-queue
  // watcher; on macOS the Finder service registrar; with `files`, the command-line dispatcher.
  void start_external_file_sources(const std::vector<std::filesystem::path>& files);
  // Runs until the tray stops, then shuts down. Returns the exit status (0).
  int run();
  // Ordered, once-only shutdown.
  void cleanup();

  // The tray's set-up callback: UI thread, hotkey, model loader.
  void setup();
  void signal_handler(int signal_number);
  void on_exit();
  // The single entry for every external file request.
  void start_file_transcription(const std::filesystem::path& path);
  // The anonymous install identifier stored in the configuration (empty when none).
  std::string install_id() const;
  // The tray's "Send bug report…": asks, queues a fresh diagnostic snapshot, tells the user.

  // Settings the tray changes that take effect later.
  void on_language_change(const std::string& mode);
  void on_audio_device_change(std::optional<int> device);
  void on_audio_devices_changed();

  AppContext& context() { return *context_; }
  DictationSession& session() { return *session_; }
  ModelLoading& models() { return *models_; }
  FileCommands& files() { return *files_; }
  MeetingCommands& meetings() { return *meetings_; }
  SettingsCommands& settings() { return *settings_; }
  // Restarts the program in place (same executable and arguments); returns only on failure.
  Status restart_app();

  ConfigStore& config() { return *config_; }
  const Event& model_loaded() const { return context_->recognizer.loaded(); }
  bool is_running() const { return is_running_; }
  bool cleanup_done() const { return cleanup_done_; }
  Overlay* overlay() const { return overlay_.get(); }
  Tray* tray() const { return tray_.get(); }
  std::filesystem::path pid_file_path() const;
  std::filesystem::path queue_dir() const;

 private:
  void apply_first_run_defaults();
  // One tray notification when the settings file was found damaged at start.
  void notify_config_damage();
  void init_crash_reporting();
  // Stores the install identifier on the first start (when the configuration has none).
  void store_install_id();
  void log_config_snapshot();
  void write_pid_file();
  void remove_pid_file();
  TrayCallbacks tray_callbacks();
  SettingsHooks settings_hooks();
  // Stops what holds the hotkey, the microphone and the dictation, and saves, before a restart
  // or an update; `tag` names the caller in the log.
  void shutdown_for_handoff(const std::string& tag = "restart");
  // What the updater reaches in this program.
  UpdaterHost updater_host();
  std::filesystem::path data_dir() const;

  AppComponents components_;
  AppOptions options_;
  std::shared_ptr<spdlog::logger> log_;
  std::unique_ptr<ConfigStore> config_;
  std::unique_ptr<AppContext> context_;

  std::unique_ptr<Overlay> overlay_;
  std::shared_ptr<AutostartManager> autostart_;
  std::unique_ptr<RecorderControl> recorder_;
  std::unique_ptr<HotkeyControl> hotkey_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<UiDispatcher> ui_thread_;

  // The command groups; they use the context and the components above, so they go first.
  std::unique_ptr<DictationSession> session_;
  std::unique_ptr<ModelLoading> models_;
  std::unique_ptr<FileCommands> files_;
  std::unique_ptr<MeetingCommands> meetings_;
  std::unique_ptr<SettingsCommands> settings_;
  // Takes up what the stand-alone settings window (or a hand edit) writes into the file.
  std::unique_ptr<ConfigFileWatcher> config_watcher_;
  // The final recognition's processor, shared with the finalizer so that settings reach it.
  std::shared_ptr<AudioProcessor> audio_processor_;

  std::atomic<bool> is_running_ = false;
  std::atomic<bool> cleanup_done_ = false;
  std::mutex cleanup_mutex_;

  std::unique_ptr<FileQueueWatcher> file_queue_watcher_;
  std::unique_ptr<OpenWithFiles> open_with_files_;
  // The macOS open-files handler and Finder service; null elsewhere.
  std::unique_ptr<MacStartup> mac_startup_;
  std::optional<std::filesystem::path> pid_file_;
};

}  // namespace delvanook
