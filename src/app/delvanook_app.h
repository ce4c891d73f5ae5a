#pragma once

#include <atomic>
#include <list>
#include <thread>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/components.h"
#include "app/file_sources.h"
#include "common/event.h"
#include "common/timer.h"
#include "common/worker_thread.h"
#include "core/config/config.h"
#include "ports/autostart_manager.h"
#include "ports/text_inserter.h"

// The application controller: owns the configuration and every long-lived component, starts
// them in order, serves the tray's commands and shuts everything down once.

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
};

// Name of the pid file in the application data directory.
inline constexpr const char* PID_FILE_NAME = "app.pid";
// How long cleanup waits for the UI thread, in seconds.
inline constexpr double UI_STOP_TIMEOUT_SEC = 2.0;

// Thread-safety: construction, run, cleanup and the tray callbacks belong to the main thread;
// _signal_handler too (signals arrive through the event loop). model_loaded(), the
// _start_file_transcription entry, the session handlers, the model loading operations and the
// shared-object getters may be used from any thread.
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

  // Recognition model loading (runs on a loader thread; serialised).
  void _load_model_async();
  void _reload_transcriber_async();
  std::string _resolve_whisper_model();
  void _init_diarization();
  void _init_wakeword();

  // Dictation sessions. The hotkey manager calls activate and deactivate on a fresh thread
  // per press and release; the pipeline calls the chunk callbacks on its worker thread.
  void _on_hotkey_activate();
  void _on_hotkey_deactivate();
  void _on_chunk_transcribed(std::optional<int> speaker_id, const std::string& text, const std::string& full_text,
                             double lang_prob = 0.0, double avg_logprob = 0.0);
  void _on_partial_transcription(const std::string& text);
  void _countdown_loop();
  void _progressive_recognition_loop();
  void _stop_watcher_loop();
  void _on_wakeword_detected(const std::string& name);
  void _resume_wakeword_listening();

  // The current recogniser (null until loaded); a copy, so a running decode keeps it alive.
  std::shared_ptr<Recognizer> transcriber() const;
  std::shared_ptr<StreamingPipeline> pipeline() const;
  std::shared_ptr<DiarizationLayerControl> diarization_layer() const;
  std::shared_ptr<WakeWordControl> wakeword_listener() const;
  const Event& progressive_stop() const { return _progressive_stop; }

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

  // Model loading helpers (app_model_loading.cpp).
  bool load_model();
  AsrBackend resolve_backend(const Config& c);
  bool make_whisper_available(const Config& c, const char* failure_prefix);
  std::string whisper_source(const std::string& model);
  std::shared_ptr<Recognizer> build_gigaam(const Config& c, const char* failure_prefix);
  void warm_up(Recognizer& recognizer, const Config& c);
  void publish_recognizer(std::shared_ptr<Recognizer> recognizer, std::string kind);
  void notify_ready(const Config& c);
  void load_codeswitch_model(const Config& c);
  void set_tray(TrayState state, const std::string& message = "");
  void fail_load(const std::string& message);
  std::pair<bool, std::string> _restart_app();
  void start_background(std::string name, std::function<void()> body);

  // Session helpers (app_session.cpp).
  void spawn_deactivation();
  void stop_session_threads();
  void finalize_take(FinalizeInput take);
  void close_session_to_rest(const std::shared_ptr<StreamingPipeline>& pipeline);
  void set_pipeline(std::shared_ptr<StreamingPipeline> pipeline);
  void join_session_threads_at_cleanup();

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

  // Threads of one session: joined with a time limit; a thread that overstays is kept in
  // the graveyard and joined at cleanup.
  struct SessionThread {
    std::thread thread;
    std::shared_ptr<Event> finished;
    bool alive() const { return thread.joinable() && !finished->is_set(); }
  };
  SessionThread spawn_session_thread(const char* name, void (DelvaNookApp::*body)());
  void join_or_bury(SessionThread& t, double timeout_sec);

  std::mutex threads_mutex_;  // guards the session threads, the graveyard and background_
  SessionThread _countdown_thread;
  SessionThread _progressive_thread;
  SessionThread _stop_watcher_thread;
  std::vector<std::thread> graveyard_;
  std::list<SessionThread> background_;  // stop triggers and model loaders
  Event _countdown_stop;
  Event _progressive_stop;
  Event _stop_watcher_event;
  Event shutdown_;  // set by cleanup: every wait of a session ends early

  mutable std::mutex _pipeline_lock;  // serialises starting and stopping a pipeline
  mutable std::mutex pipeline_ref_mutex_;  // guards the pipeline_ pointer for readers
  std::shared_ptr<StreamingPipeline> pipeline_;
  // A session has started and not yet been handed to finalisation or put back to rest;
  // written under _pipeline_lock.
  std::atomic<bool> session_open_ = false;

  std::mutex load_mutex_;  // one model load at a time
  std::mutex init_mutex_;  // one diarization or wake-word set-up at a time
  std::mutex restart_timer_mutex_;  // guards wakeword_restart_timer_
  mutable std::mutex shared_mutex_;  // guards transcriber_, the kind, the layer and the listener
  std::shared_ptr<Recognizer> transcriber_;
  std::string transcriber_kind_;  // "Whisper", "Gigaam" or "Hybrid"
  std::shared_ptr<DiarizationLayerControl> _diarization_layer;
  std::shared_ptr<WakeWordControl> _wakeword_listener;
  OneShotTimer wakeword_restart_timer_;
  std::shared_ptr<TextInserter> inserter_;
  std::unique_ptr<DictationFinalizer> finalizer_;
  std::shared_ptr<spdlog::logger> text_log_;  // lines that carry recognised text
  std::unique_ptr<FileQueueWatcher> file_queue_watcher_;
  std::unique_ptr<OpenWithFiles> open_with_files_;
  std::optional<std::filesystem::path> pid_file_;
};

}  // namespace delvanook
