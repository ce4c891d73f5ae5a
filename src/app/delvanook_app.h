#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/components.h"
#include "app/file_sources.h"
#include "common/event.h"
#include "common/worker_thread.h"
#include "core/config/config.h"
#include "ports/autostart_manager.h"

// The application controller: owns the configuration and every long-lived component, starts
// them in order, serves the tray's commands and shuts everything down once.

namespace delvanook {

// Where the controller keeps its files; tests point them into a temporary directory.
struct AppOptions {
  // The configuration file; absent = the standard location.
  std::optional<std::filesystem::path> config_path;
  // The application data directory (pid file, request queue); absent = the paths port's.
  std::optional<std::filesystem::path> app_data_dir;
};

// Name of the pid file in the application data directory.
inline constexpr const char* PID_FILE_NAME = "app.pid";
// How long cleanup waits for the UI thread, in seconds.
inline constexpr double UI_STOP_TIMEOUT_SEC = 2.0;

// Thread-safety: construction, run, cleanup and the tray callbacks belong to the main thread;
// _signal_handler too (signals arrive through the event loop). model_loaded() and the
// _start_file_transcription entry may be used from any thread.
class DelvaNookApp {
 public:
  DelvaNookApp(AppComponents components, AppOptions options = {});
  // Runs cleanup when run() did not.
  ~DelvaNookApp();
  DelvaNookApp(const DelvaNookApp&) = delete;
  DelvaNookApp& operator=(const DelvaNookApp&) = delete;

  // Starts the request-queue watcher and, with `files`, the command-line dispatcher.
  void start_external_file_sources(const std::vector<std::filesystem::path>& files);
  // Runs until the tray stops, then shuts down. Returns the exit status (0).
  int run();
  // Ordered, once-only shutdown.
  void cleanup();

  // The tray's set-up callback: UI thread, hotkey, model loader.
  void _setup();
  void _signal_handler(int signal_number);
  void _on_exit();
  // The single entry for every external file request.
  void _start_file_transcription(const std::filesystem::path& path);

  // Tray commands served by later parts of the controller.
  void _on_language_change(const std::string& mode);
  void _on_audio_device_change(std::optional<int> device);
  void _on_asr_backend_change(const std::string& backend);
  void _on_wakeword_toggle(bool on);
  void _on_meeting_toggle(bool on);
  void _on_enroll_voice();
  void _on_voice_list();
  void _on_voice_correct_last();
  void _on_voice_export();
  void _on_voice_import();
  void _on_transcribe_file();
  void _on_bug_report();
  void _open_settings_window();
  void _on_audio_devices_changed();
  void _on_max_duration();

  ConfigStore& config() { return *config_; }
  const Event& model_loaded() const { return _model_loaded; }
  bool is_running() const { return _is_running; }
  bool cleanup_done() const { return _cleanup_done; }
  Overlay* overlay() const { return overlay_.get(); }
  Tray* tray() const { return tray_.get(); }
  std::filesystem::path pid_file_path() const;
  std::filesystem::path queue_dir() const;

 private:
  void apply_first_run_defaults();
  void init_crash_reporting();
  void log_config_snapshot();
  void write_pid_file();
  void remove_pid_file();
  TrayCallbacks tray_callbacks();
  void not_available(const char* command);
  std::filesystem::path data_dir() const;

  AppComponents components_;
  AppOptions options_;
  std::shared_ptr<spdlog::logger> log_;
  std::unique_ptr<ConfigStore> config_;

  std::unique_ptr<Overlay> overlay_;
  std::shared_ptr<AutostartManager> autostart_;
  std::unique_ptr<RecorderControl> recorder_;
  std::unique_ptr<HotkeyControl> hotkey_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<UiDispatcher> _ui_thread;

  Event _model_loaded;
  std::atomic<bool> _is_running = false;
  std::atomic<bool> _cleanup_done = false;
  std::mutex cleanup_mutex_;

  WorkerThread model_loader_;
  std::unique_ptr<FileQueueWatcher> file_queue_watcher_;
  std::unique_ptr<OpenWithFiles> open_with_files_;
  std::optional<std::filesystem::path> pid_file_;
};

}  // namespace delvanook
