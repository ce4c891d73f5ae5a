#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/context/app_context.h"
#include "common/logging.h"
#include "common/status.h"
#include "ui/settings/settings_model.h"
#include "ui/settings/settings_window.h"

// The settings commands: opening the settings window, applying a saved change set to the
// running program, the tray's language, microphone and hotkey items, device hot-plug and the
// bug report.

namespace delvanook {

// Fields whose change restarts the process once a recogniser is loaded (the engines cannot
// free one GPU model while other GPU users stay alive).
extern const std::vector<std::string> GPU_HEAVY_FIELDS;
// Fields of the diarization layer that take effect only with a new process while a layer exists.
extern const std::vector<std::string> DIARIZATION_LAYER_FIELDS;
// Fields of the wake-word detector: a running listener is rebuilt with them.
extern const std::vector<std::string> WAKEWORD_LISTENER_FIELDS;

// Copies the fields named in `changes` (the two device names stand for their tokens) from
// `source` into `target`.
void merge_changed_fields(Config& target, const Config& source, const std::vector<std::string>& changes);

// What the commands reach beyond the shared context; every member may be empty (the
// feature is then not part of this build and the step says so in the log).
struct SettingsHooks {
  // Opens the window on the UI thread's root; called on the UI thread.
  std::function<void(SettingsWindowRequest)> open_window;
  // Starts the stand-alone settings process instead (macOS, where this process cannot host the
  // window); its pid; throws when it cannot. Empty = the window opens in this process.
  std::function<long()> spawn_settings_process;
  // The audio layer's device lists; may throw.
  std::function<std::vector<SettingsInputDevice>()> input_devices;
  std::function<std::vector<SettingsOutputDevice>()> output_devices;
  // The machine's capabilities and the configuration paths for the window.
  std::function<SettingsEnvironment()> environment;
  std::function<std::string()> version;
  // Rebinds the push-to-talk hotkey; false when it could not.
  std::function<bool(const std::string& mode)> set_hotkey_mode;
  // The autostart port: true when the change took.
  std::function<bool(bool on)> set_autostart;
  // The audio processor of final recognition.
  std::function<void(double max_db)> set_auto_gain_max_db;
  std::function<void(bool on)> set_audio_preprocessing;
  // Crash-report uploads on or off.
  std::function<void(bool on)> set_crash_reports_enabled;
  // The window's crash-reporter callbacks (feedback, test send, queue folder).
  std::function<void(const std::string&, const std::string&, const std::map<std::string, std::string>&)>
      capture_message;
  std::function<void(double timeout_sec)> flush_reports;
  std::function<std::filesystem::path()> report_queue_dir;
  // Starts the background recogniser reload on its own thread ("ReloadTranscriber").
  std::function<void()> start_reload;
  // Stops and forgets the wake-word listener, then builds it again from the record (own thread).
  std::function<void()> rebuild_wakeword;
  // Stops and forgets the wake-word listener.
  std::function<void()> stop_wakeword;
  // Stops and drops a running dictation (its take is discarded); true when one ran.
  std::function<bool()> discard_running_take;
  // Restarts the whole process; returns only when that failed.
  std::function<Status()> restart;
  // The window's update area: buttons, status line and which buttons show; may throw.
  std::function<void()> check_for_updates;
  std::function<std::string()> update_status;
  std::function<void()> download_update;
  std::function<bool()> update_downloadable;
  std::function<void()> apply_update;
  std::function<bool()> update_ready;
  // A saved update channel: later checks use it and one channel-switch check starts now.
  std::function<void(const std::string& channel)> switch_update_channel;
  // A saved periodic-check switch: the pending check is cancelled, and on schedules the first.
  std::function<void(bool on)> set_auto_check;
  // A yes/no question; absent when it could not be asked.
  std::function<std::optional<bool>(const std::string& title, const std::string& text)> ask_yes_no;
  // Notifies the user through the tray.
  std::function<void(const std::string& title, const std::string& text)> notify;
  // Sends a fresh diagnostic snapshot; true when it was queued. May throw.
  std::function<bool()> send_snapshot;
  // The crash-report folder under the application data directory.
  std::function<std::filesystem::path()> crash_report_dir;
};

// What applying one change set did (for the log and for tests).
struct SettingsApplyReport {
  // Values handed to running components, by field name.
  std::vector<std::string> pushed;
  // The background reload was started.
  bool reloaded = false;
  // A process restart was asked for (and returned: it failed).
  bool restarted = false;
  // Fields the user was asked to restart for.
  std::vector<std::string> restart_prompted;
};

// Callers: the tray commands on the main thread; on_settings_save on the UI thread (which is
// the main thread's event loop). Thread-safety: the members may be called from any thread;
// they share only the context's thread-safe parts.
class SettingsCommands {
 public:
  SettingsCommands(AppContext& context, SettingsHooks hooks);

  // The tray's "Settings..." item.
  void open_settings_window();
  // The window's save callback: the shared record already holds the new values.
  SettingsApplyReport on_settings_save(const std::vector<std::string>& changes);
  // Writes the window's record into the shared record (only the changed fields, so that a
  // tray change made while the window was open survives) and saves it.
  bool commit(const Config& record, const std::vector<std::string>& changes);

  void on_language_change(const std::string& mode);
  void on_audio_device_change(std::optional<int> device);
  void on_hotkey_change(const std::string& mode);
  void on_audio_devices_changed();
  void on_bug_report();

 private:
  template <typename Fn>
  void step(const char* failure, Fn&& fn);

  AppContext& context_;
  SettingsHooks hooks_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace delvanook
