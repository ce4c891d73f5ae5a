#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/build_info/capabilities.h"
#include "app/files/file_services.h"
#include "app/context/meeting_services.h"
#include "common/status.h"
#include "app/dictation/dictation_finalizer.h"
#include "core/asr/recognizer.h"
#include "core/audio/chunk_diarizer.h"
#include "core/audio/streaming_pipeline.h"
#include "core/config/config.h"
#include "ui/overlay.h"
#include "ui/settings/settings_window.h"
#include "ui/system_tray.h"
#include "ui/ui_thread.h"

// The collaborators of the application controller, each behind a small interface, so that
// the controller can be built with test doubles and so that a component another module will
// supply is reached the same way before and after it exists. The composition root fills
// AppComponents; placeholders for what is not part of this build are in app/placeholders.h.

namespace delvanook {

class MacFinderApi;

// The microphone check and simple recorder.
// Thread-safety: implementations accept calls from any thread.
class RecorderControl {
 public:
  virtual ~RecorderControl() = default;
  // Success when a microphone is usable; else why not.
  virtual Status check_device() = 0;
  virtual bool is_recording() const = 0;
  // Ends a running capture; the audio is discarded.
  virtual void stop() = 0;
};

// The global push-to-talk hotkey. Thread-safety: start and stop from one thread at a time.
class HotkeyControl {
 public:
  virtual ~HotkeyControl() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Switches to another combination; false when this implementation cannot.
  virtual bool set_hotkey_mode(const std::string& mode) {
    (void)mode;
    return false;
  }
};

// The crash reporter, as start-up and the tray use it.
// Thread-safety: implementations accept calls from any thread.
class CrashReporting {
 public:
  struct InitOptions {
    // Build identity.
    std::string version;
    std::string variant;
    std::string channel;
    // The main log file.
    std::filesystem::path log_file;
    // Where events are sent.
    std::string endpoint;
  };
  virtual ~CrashReporting() = default;
  virtual void init(const InitOptions& options) = 0;
  // Asks the user once; absent when the question was closed without an answer. May throw.
  virtual std::optional<bool> ask_consent() = 0;
  virtual void set_enabled(bool enabled) = 0;
  virtual void set_tag(const std::string& key, const std::string& value) = 0;
  virtual void capture_message(const std::string& text, const std::string& level,
                               const std::map<std::string, std::string>& tags) = 0;
  // The queue folder that the tray and settings window open for the user; empty when none.
  virtual std::filesystem::path crash_dir() const { return {}; }
  // Waits at most `timeout_sec` until the sender has taken every queued report.
  virtual void flush_pending(double timeout_sec) {}
  // The settings window's test button: true when a test report left the machine.
  virtual bool send_test_report() { return false; }
};

// What the updater reaches in the running program; the controller fills it before init().
struct UpdaterHost {
  // The shared record: the update settings are read from it, check results saved into it.
  ConfigStore* config = nullptr;
  // The application data directory (update_state.json, "update-cache").
  std::filesystem::path appdata_dir;
  // The running build.
  std::string version;
  std::string variant;
  // A tray notification (title, body).
  std::function<void(const std::string&, const std::string&)> notify;
  // Stops the hotkey, the listener and the dictation and saves, before the process ends; the
  // tag names the caller in the log.
  std::function<void(const std::string& tag)> shutdown_for_handoff;
  // Stops the tray loop.
  std::function<void()> stop_tray;
  // Flushes the logs and ends the process at once with the code, without exit hooks.
  std::function<void(const std::string& tag, int code)> hard_exit;
};

// The updater as the controller and the settings window reach it: its checks, the update
// area's buttons and predicates, and the hand-off to a new version.
// Thread-safety: attach, init and shutdown from the main thread; the rest from any thread.
class UpdaterControl {
 public:
  virtual ~UpdaterControl() = default;
  // Called once, before init.
  virtual void attach(UpdaterHost host) { (void)host; }
  virtual void init() = 0;
  // Cancels the periodic check timer, if any.
  virtual void cancel_auto_check() = 0;
  virtual void shutdown() = 0;
  // The settings window's buttons ("check now", "download", "restart and apply").
  virtual void check_now() {}
  virtual void download_update() {}
  virtual void apply_update() {}
  // Which of the update area's buttons the window shows.
  virtual bool is_update_downloadable() const { return false; }
  virtual bool is_update_ready() const { return false; }
  // The update area's status line; empty before the first event.
  virtual std::string status_text() const { return {}; }
  // A saved change of the update channel: later checks use it; one check runs now.
  virtual void switch_channel(const std::string& channel) { (void)channel; }
  // A saved change of the periodic check: on schedules the first check, off cancels it.
  virtual void set_auto_check(bool enabled) { (void)enabled; }
};

// Model acquisition. Thread-safety: implementations accept calls from any thread.
class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  // Takes the configuration's repository and mirror maps.
  virtual void apply_config(const Config& config) = 0;
  // Makes sure the models of the backend are on disk.
  virtual Status ensure_models_downloaded(const std::string& model, AsrBackend asr_backend,
                                          LanguageMode language_mode) = 0;
};

// The streaming diarization layer, as dictation uses it.
// Thread-safety: implementations accept concurrent calls from any thread.
class DiarizationLayerControl {
 public:
  virtual ~DiarizationLayerControl() = default;
  virtual bool is_loaded() const = 0;
  // Why loading failed; empty when loaded.
  virtual std::string load_error() const = 0;
  // The speaker heard between the two times (seconds of the current take), or absent.
  virtual std::optional<int> lookup_speaker(double start_sec, double end_sec) = 0;
  // The live labelling handed to the dictation pipeline; null when the layer offers none.
  virtual std::shared_ptr<ChunkDiarizer> chunk_diarizer() = 0;
};

// Construction parameters of the diarization layer.
struct DiarizationSettings {
  // Speaker limit.
  int max_speakers = 12;
  // Inference device ("cuda" or "cpu").
  std::string device = "cuda";
  // Latency of the streaming window, seconds.
  double latency_sec = 1.0;
  // Step of the streaming window, seconds.
  double step_sec = 0.5;
};

// The always-on wake-word listener and its scoring model.
// Thread-safety: implementations accept calls from any thread; predict and reset_model are
// used by one thread at a time (the stop watcher, while detection is paused).
class WakeWordControl {
 public:
  virtual ~WakeWordControl() = default;
  virtual Status load_models() = 0;
  // Starts listening for `words`; `resume` marks a restart after a dictation.
  virtual void start(const std::vector<std::string>& words, bool resume = false) = 0;
  virtual void stop() = 0;
  virtual bool is_running() const = 0;
  // Stops detection; with `release_stream` the microphone is closed too.
  virtual void pause_detection(bool release_stream) = 0;
  virtual void resume_detection(const std::vector<std::string>& words) = 0;
  // True when the scoring model is loaded.
  virtual bool has_scoring_model() const = 0;
  // Scores one 1280-sample int16 frame: model name to score. May throw.
  virtual std::map<std::string, double> predict(std::span<const std::int16_t> frame) = 0;
  // Clears the scoring model's streaming state. May throw.
  virtual void reset_model() = 0;
  // Input device for the next start (absent = the default); forgets the last working device.
  virtual void set_device(std::optional<int>) {}
  // The device list changed (hot-plug): the next start opens against the fresh list.
  virtual void on_devices_changed() {}
};

// Construction parameters of the wake-word listener.
struct WakeWordSettings {
  // Called with the model name of a detection, on the listener's thread.
  std::function<void(const std::string&)> on_detected;
  // Folder of the keyword models.
  std::string models_dir;
  // Detection score threshold, 0..1.
  double threshold = 0.5;
  // Quiet time after a detection, seconds.
  double cooldown_sec = 1.5;
  // Input device index; absent = the default microphone.
  std::optional<int> device;
  // Input gain before scoring (linear factor).
  double gain = 15.0;
  // Consecutive frames above the threshold that count as a detection.
  int consecutive_chunks = 2;
};

// Where recognition models are found; every member may be empty (= nothing local, no download).
// Thread-safety: the functions are called from the model loader thread.
struct ModelLocator {
  // Local folder of a Whisper model name, or absent.
  std::function<std::optional<std::filesystem::path>(const std::string&)> whisper_local_path;
  // Downloads a Whisper model when needed; the message of a failure is shown to the user.
  std::function<Status(const std::string&)> ensure_whisper_model_available;
  // Local path of a GigaAM variant, or absent.
  std::function<std::optional<std::filesystem::path>(const std::string&)> gigaam_model_path;
  // Repository of a Whisper model name.
  std::function<std::string(const std::string&)> whisper_repo;
};

// Factories of the recognisers and add-ons, shared by AppComponents and model loading.
// The Whisper recogniser: (model folder or name, device, compute type). Not yet loaded.
using WhisperRecognizerFactory = std::function<std::shared_ptr<Recognizer>(const std::string&, Device, ComputeType)>;
// The GigaAM recogniser: (variant, language, model path or absent).
using GigaamRecognizerFactory = std::function<std::shared_ptr<Recognizer>(
    const std::string&, const std::string&, const std::optional<std::filesystem::path>&)>;
// The hybrid router over (whisper, gigaam), both loaded.
using HybridRecognizerFactory =
    std::function<std::shared_ptr<Recognizer>(std::shared_ptr<Recognizer>, std::shared_ptr<Recognizer>)>;
// The diarization layer; may throw.
using DiarizationLayerFactory = std::function<std::shared_ptr<DiarizationLayerControl>(const DiarizationSettings&)>;
// The wake-word listener (models not yet loaded); may throw.
using WakeWordListenerFactory = std::function<std::shared_ptr<WakeWordControl>(const WakeWordSettings&)>;

// The settings window and the lists it shows; empty members = not in this build.
struct SettingsWindowServices {
  // Opens the window (or raises the open one) on the UI thread.
  std::function<void(SettingsWindowRequest)> open;
  // The audio layer's devices; may throw.
  std::function<std::vector<SettingsInputDevice>()> input_devices;
  std::function<std::vector<SettingsOutputDevice>()> output_devices;
  // GPU and diarization support as the window offers them (paths are filled by the shell).
  std::function<SettingsEnvironment()> environment;
};

// The controller's collaborators. Every factory is called at most once.
struct AppComponents {
  // Runtime capabilities for the first-run backend choice; may throw.
  std::function<Capabilities()> detect_capabilities;
  // The live-text window; created during construction (main thread).
  std::function<std::unique_ptr<Overlay>()> make_overlay;
  // The tray; created by run (main thread).
  std::function<std::unique_ptr<Tray>(TrayCallbacks, TrayValues)> make_tray;
  // The UI thread; created by the tray's set-up callback (main thread).
  std::function<std::unique_ptr<UiDispatcher>()> make_ui_thread;
  // The recorder: (max seconds, max-duration callback, device index).
  std::function<std::unique_ptr<RecorderControl>(int, std::function<void()>, std::optional<int>)> make_recorder;
  // The hotkey manager: (hotkey mode, press callback, release callback).
  std::function<std::unique_ptr<HotkeyControl>(const std::string&, std::function<void()>, std::function<void()>)>
      make_hotkey;
  std::shared_ptr<CrashReporting> crash_reporter;
  // The anonymous install identifier; empty = none is stored.
  std::function<std::string()> install_id;
  // Queues a diagnostic snapshot (true: also when one was sent before); true when queued.
  // Empty = the bug report is not in this build.
  std::function<bool(bool)> send_diagnostic_snapshot;
  std::shared_ptr<UpdaterControl> updater;
  std::shared_ptr<ModelProvider> models;
  // Model folders and downloads.
  ModelLocator model_locator;
  // The Whisper recogniser: (model folder or name, device, compute type). Not yet loaded.
  WhisperRecognizerFactory make_whisper_recognizer;
  // The GigaAM recogniser: (variant, language, model path or absent); empty = not in this build.
  GigaamRecognizerFactory make_gigaam_recognizer;
  // The hybrid router over (whisper, gigaam), both loaded; empty = not in this build.
  HybridRecognizerFactory make_hybrid_recognizer;
  // The dictation pipeline of one take (not yet started).
  std::function<std::shared_ptr<StreamingPipeline>(std::shared_ptr<Recognizer>, StreamingPipelineOptions)>
      make_pipeline;
  // The diarization layer; may throw. Empty = diarization is not in this build.
  DiarizationLayerFactory make_diarization_layer;
  // The wake-word listener (models not yet loaded); may throw. Empty = not in this build.
  WakeWordListenerFactory make_wakeword_listener;
  // Finalises one stopped take on the calling thread; empty = the built-in DictationFinalizer.
  std::function<void(FinalizeInput)> finalize_take;
  // Restarts the whole process; empty = the shell's own restart (same executable and arguments).
  std::function<Status()> restart_app;
  // The settings window.
  SettingsWindowServices settings_window;
  // Starts the transcription of one external file (returns at once); empty = the built-in
  // file commands over `file_services`.
  std::function<void(const std::filesystem::path&)> start_file_transcription;
  // Decoding, clipboard, file picker and the diarization hooks of the file commands.
  FileServices file_services;
  // The microphone of a meeting (16 kHz mono into a ring); empty: meetings cannot start.
  AudioSourceFactory make_meeting_microphone;
  // The whole-recording diarization of a meeting; empty or empty members: none.
  std::function<MeetingSpeech()> meeting_speech;
  // The voice-print windows; null: the voice commands only log.
  std::shared_ptr<VoicePrintDialogs> voiceprint_dialogs;
  // Installs the interrupt and terminate handlers; the callback runs on the main thread.
  std::function<void(std::function<void(int)>)> install_signal_handlers;
  // macOS: the Finder hooks of start-up (Quick Action sweep, open-files events, Finder service);
  // null on the other systems.
  std::shared_ptr<MacFinderApi> mac_finder;
  // macOS: starts the stand-alone settings process and returns its pid (throws when it cannot);
  // empty = the settings window opens in this process.
  std::function<long()> spawn_settings_process;
};

}  // namespace delvanook
