/*
 * Fills the structure of factories and shared services through which the controller reaches
 * recording, recognition, wake-word detection, the tray, settings and models. Small adapter
 * classes forward interface calls to the concrete recorder, listener and hotkey manager, while
 * helper functions bundle lambdas into service structures. Most entries are lambdas that build
 * their object only when the controller calls them. They capture shared pointers, so a single
 * audio device layer, model downloader and crash reporter serve all their users and stay alive as
 * long as a factory holds them. Portable entries are set first and the platform step runs last on
 * the filled structure.
 */
#include "app/composition_root.h"

#include <stdexcept>

#include "app/crash_reporting.h"
#include "app/files/file_commands.h"
#include "app/meetings/qt_voiceprint_dialogs.h"
#include "app/models/downloader_model_provider.h"
#include "core/install_id/install_id.h"
#include "app/placeholders.h"
#include "app/platform_components.h"
#include "app/stage_n_diarization.h"
#include "app/update/make_updater.h"
#include "common/logging.h"
#include "core/asr/gigaam_transcriber.h"
#include "core/asr/hybrid_transcriber.h"
#include "core/asr/transcriber.h"
#include "infra/audio/audio_devices.h"
#include "infra/audio/audio_recorder.h"
#include "infra/audio/microphone_source.h"
#include "infra/models/model_downloader.h"
#include "infra/wakeword/wakeword_listener.h"
#include "platform/platform_audio.h"
#include "platform/platform_factory.h"
#include "platform/platform_hooks.h"
#include "ports/registry.h"
#include "infra/media/media_decoder.h"
#include "ui/desktop_files.h"
#include "ui/gui_runtime.h"
#include "ui/model_download_window.h"
#include "ui/settings/settings_window.h"
#include "ui/transcription_overlay.h"
#if defined(__APPLE__)
#include "platform/mac/cocoa_overlay.h"
#endif

namespace delvanook {

namespace {

// Owns its recorder by value, so destroying the control destroys the recorder too. The device
// layer is only shared, and other components go on using it afterwards.
class AudioRecorderControl final : public RecorderControl {
 public:
  AudioRecorderControl(std::shared_ptr<AudioDevices> audio, int max_duration_sec, std::function<void()> on_max,
                       std::optional<int> device)
      : recorder_(std::move(audio), max_duration_sec, std::move(on_max), device) {}
  Status check_device() override { return recorder_.check_device(); }
  bool is_recording() const override { return recorder_.is_recording(); }
  void stop() override { recorder_.stop(); }

 private:
  AudioRecorder recorder_;
};

// The wake-word listener as the controller sees it.
class WakeWordListenerControl final : public WakeWordControl {
 public:
  // Translates the controller's settings into the listener's options field by field. A setting
  // added to WakeWordSettings has no effect until it is copied here as well. The listener is
  // created in the body, because it takes over the finished options by move.
  WakeWordListenerControl(std::shared_ptr<AudioDevices> audio, const WakeWordSettings& s) {
    WakeWordListenerOptions o;
    o.on_wakeword = s.on_detected;
    o.model_dir = s.models_dir;
    o.threshold = s.threshold;
    o.cooldown_sec = s.cooldown_sec;
    o.device = s.device;
    o.gain = s.gain;
    o.consecutive_chunks = s.consecutive_chunks;
    listener_ = std::make_unique<WakeWordListener>(std::move(audio), std::move(o));
  }
  Status load_models() override { return listener_->load_models(); }
  void start(const std::vector<std::string>& words, bool resume) override { listener_->start(words, resume); }
  void stop() override { listener_->stop(); }
  bool is_running() const override { return listener_->is_running(); }
  void pause_detection(bool release_stream) override { listener_->pause_detection(release_stream); }
  void resume_detection(const std::vector<std::string>& words) override { listener_->resume_detection(words); }
  // A scoring model counts as present exactly when the listener reports itself loaded, so
  // load_models comes before any use of predict that relies on this answer.
  bool has_scoring_model() const override { return listener_->is_loaded(); }
  std::map<std::string, double> predict(std::span<const std::int16_t> frame) override {
    return listener_->predict(frame);
  }
  void reset_model() override { listener_->reset_engine(); }
  void set_device(std::optional<int> device) override { listener_->set_device(device); }
  void on_devices_changed() override { listener_->on_devices_changed(); }

 private:
  std::unique_ptr<WakeWordListener> listener_;
};

// Reads the device layer on each call and keeps no copy, so the tray sees whatever list the layer
// holds at that moment. No input devices gives an empty vector.
std::vector<TrayInputDevice> list_tray_devices(AudioDevices& audio) {
  std::vector<TrayInputDevice> out;
  for (const auto& device : audio.get_input_devices()) out.push_back({device.index, device.name});
  return out;
}

// What the settings window offers on this machine.
SettingsEnvironment settings_environment() {
  SettingsEnvironment env;
  // A failed probe must not keep the settings window from opening. If detect() throws, none of the
  // three capability fields below has been assigned and they keep their defaults; the platform
  // name is still set after the catch.
  try {
    const Capabilities caps = detect();
    // The kind is asked for only when a GPU is available; otherwise the window receives the
    // literal "none".
    env.gpu_kind = caps.gpu_available() ? caps.gpu_kind() : "none";
    env.is_cuda_build = caps.is_cuda_build;
    env.has_diarization = caps.has_diarization;
  } catch (const std::exception& e) {
    get_logger("settings")->warn("capability probe failed, the window offers the CPU only: {}", e.what());
  }
#if defined(_WIN32)
  // On a system that is neither Windows nor macOS no branch applies, and the field keeps its
  // default.
  env.platform = "win";
#elif defined(__APPLE__)
  env.platform = "mac";
#endif
  return env;
}

// The settings window's services over the device layer `audio`; the window opens on the UI
// thread's hidden root.
SettingsWindowServices settings_window_services(std::shared_ptr<AudioDevices> audio,
                                                std::shared_ptr<UiThread*> ui_thread) {
  SettingsWindowServices s;
  // The shared cell is read when a window is opened, not when the services are built. The services
  // can therefore be composed before the UI thread exists and still find it later.
  s.open = [ui_thread](SettingsWindowRequest request) {
    QWidget* root = nullptr;
    try {
      // An empty cell leaves the root null, which is how the stand-alone settings process opens
      // its window.
      if (*ui_thread) root = (*ui_thread)->root();
    } catch (const std::exception& e) {
      // Failing to get the root is not fatal: the request goes on to open_settings with a null
      // root.
      get_logger("settings")->warn("no UI root for the settings window: {}", e.what());
    }
    open_settings(root, std::move(request));
  };
  // The lambda holds a share of the device layer, so the list can still be queried after the
  // composing function has returned.
  s.input_devices = [audio] {
    std::vector<SettingsInputDevice> out;
    for (const auto& d : audio->get_input_devices()) out.emplace_back(d.index, d.name);
    return out;
  };
  s.output_devices = [audio] {
    std::vector<SettingsOutputDevice> out;
    for (const auto& d : audio->get_output_devices()) out.push_back({d.id, d.name, d.is_headphones, d.is_default});
    return out;
  };
  // The function itself is stored, not its result, so capabilities are probed when the window asks
  // and not during composition.
  s.environment = settings_environment;
  return s;
}

// The model folders and downloads of `downloader`.
ModelLocator model_locator_of(const std::shared_ptr<ModelDownloader>& downloader) {
  // Each lambda holds its own share of the downloader, so the locator can be copied and can
  // outlive the function that made it.
  ModelLocator m;
  m.whisper_local_path = [downloader](const std::string& model) { return downloader->get_whisper_local_path(model); };
  m.ensure_whisper_model_available = [downloader](const std::string& model) {
    return downloader->ensure_whisper_model_available(model);
  };
  m.gigaam_model_path = [downloader](const std::string& variant) { return downloader->get_gigaam_model_path(variant); };
  m.whisper_repo = [downloader](const std::string& model) { return downloader->get_whisper_repo(model); };
  return m;
}

// The source string is handed on as the model size option without being checked or resolved here.
std::shared_ptr<Recognizer> make_whisper_recognizer(const std::string& source, Device device,
                                                    ComputeType compute_type) {
  TranscriberOptions options;
  options.model_size = source;
  options.device = device;
  options.compute_type = compute_type;
  return std::make_shared<Transcriber>(std::move(options));
}

// An absent path is passed through as absent; this function does not look one up through the
// locator.
std::shared_ptr<Recognizer> make_gigaam_recognizer(const std::string& variant, const std::string& language,
                                                   const std::optional<std::filesystem::path>& path) {
  GigaamTranscriberOptions options;
  options.model_size = variant;
  options.language = language;
  options.model_path = path;
  return std::make_shared<GigaamTranscriber>(std::move(options));
}

// The hybrid shares ownership of both recognisers, so they live at least as long as it does, even
// if the caller drops its own pointers.
std::shared_ptr<Recognizer> make_hybrid_recognizer(std::shared_ptr<Recognizer> whisper,
                                                   std::shared_ptr<Recognizer> gigaam) {
  return std::make_shared<HybridTranscriber>(std::move(whisper), std::move(gigaam));
}

// A pipeline with the standard chunker, capturing from the microphone of `audio` unless the
// options bring a source of their own.
std::shared_ptr<StreamingPipeline> make_pipeline(std::shared_ptr<AudioDevices> audio,
                                                 std::shared_ptr<Recognizer> recognizer,
                                                 StreamingPipelineOptions options) {
  // A source already present in the options wins, and the device layer is then left unused. Only
  // an empty factory is replaced by the microphone.
  if (!options.make_source) options.make_source = microphone_source_factory(std::move(audio));
  return std::make_shared<StreamingPipeline>(std::move(recognizer), std::move(options));
}

// Decoding through FFmpeg's libraries, the desktop's clipboard, file dialog and opener. No
// diarizer, embedder or enrolment in this build: files are transcribed as one speaker.
FileServices file_services() {
  FileServices s;
  s.decode = [](const std::filesystem::path& path, const std::function<void(double)>& progress) {
    return decode_audio_file(path, progress);
  };
  s.copy_to_clipboard = post_clipboard_text;
  s.open_file = post_open_with_default_app;
  s.choose_file = [](const std::string& title) {
    auto chosen = ask_open_file(title, file_picker_types());
    // A dialog that fails is reported by exception, carrying the status message, so that callers
    // can tell it from a dialog that returned normally.
    if (!chosen.ok()) throw std::runtime_error(chosen.message());
    return *chosen;
  };
  return s;
}

}  // namespace

HotkeyManagerControl::HotkeyManagerControl(std::function<void()> on_activate, std::function<void()> on_deactivate,
                                           const std::string& mode, std::shared_ptr<KeyboardHook> hook)
    : manager_(std::move(on_activate), std::move(on_deactivate), mode, std::move(hook)) {}

SettingsWindowServices compose_settings_window_services(std::string_view platform_kind) {
  // Nothing ever fills this new cell, so the window always opens with a null root. The device
  // layer is also separate from the one the tray application uses.
  return settings_window_services(make_platform_audio_devices(platform_kind), std::make_shared<UiThread*>(nullptr));
}

AppComponents compose_app_components(GuiRuntime& gui, std::string_view platform_kind,
                                     std::shared_ptr<AudioDevices> audio) {
  // Has to happen before the first lambda captures the pointer, since each takes a copy; a later
  // replacement would leave the earlier ones holding null.
  if (!audio) audio = make_platform_audio_devices(platform_kind);
  AppComponents c;
  // One downloader serves the model provider, the locator and the diarization layer, so all three
  // work from the same settings.
  const auto downloader = std::make_shared<ModelDownloader>(downloader_settings_from_environment());
  c.detect_capabilities = [] { return detect(); };
  c.make_overlay = [] { return std::make_unique<TranscriptionOverlay>(); };
#if defined(__APPLE__)
  // Qt cannot make windows off the main thread on macOS: a native panel serves there.
  if (platform_kind == PLATFORM_MAC)
    c.make_overlay = [] { return std::make_unique<CocoaOverlay>(make_system_mac_panel()); };
#endif
  c.crash_reporter = std::make_shared<CrashReporterAdapter>(process_crash_reporter());
  c.install_id = [] { return get_install_id(); };
  // The capture copies c.crash_reporter at this point, so the reporter must already be assigned
  // above; moved earlier, this lambda would hold a null pointer.
  c.send_diagnostic_snapshot = [audio, reporter = c.crash_reporter](bool force) {
    return send_snapshot_once(snapshot_sources(audio), [reporter](const std::string& m, const std::string& l,
                                                                  const std::map<std::string, std::string>& t) {
      reporter->capture_message(m, l, t);
    }, force);
  };
  c.updater = make_updater();
  // The window's creation function is passed on uncalled, so composing the components opens no
  // download window.
  c.models = std::make_shared<DownloaderModelProvider>(downloader, ModelDownloadWindow::create_if_possible);
  auto reporter = c.crash_reporter;
  c.make_tray = [reporter, audio](TrayCallbacks callbacks, TrayValues initial) {
    TrayServices services;
    services.list_input_devices = [audio] { return list_tray_devices(*audio); };
    services.refresh_devices = [audio] { audio->refresh_devices(); };
    // Only a missing port is tolerated here, and the tray is then built without a monitor. Any
    // other exception leaves make_tray and reaches its caller.
    try {
      services.hotplug_monitor = get_audio_hotplug_monitor();
    } catch (const PortNotBoundError&) {
      get_logger("tray")->warn("audio hotplug monitor not bound; the device menu refreshes on user actions only");
    }
    services.report_error = [reporter](const std::string& message) {
      // The source tag marks these reports as coming from the tray.
      reporter->capture_message(message, "error", {{"source", "tray"}});
    };
    return std::make_unique<SystemTray>(std::move(callbacks), std::move(initial), std::move(services));
  };
  // This cell links two entries: make_ui_thread writes the pointer and the settings window's open
  // function reads it. Both must capture the same cell, or the window would never find the root.
  auto ui_thread = std::make_shared<UiThread*>(nullptr);
  c.make_ui_thread = [ui_thread] {
    // The caller becomes the owner of the thread. The cell keeps a plain pointer that does not
    // extend its life.
    auto made = std::make_unique<UiThread>();
    *ui_thread = made.get();
    return made;
  };
  c.settings_window = settings_window_services(audio, ui_thread);
  c.make_recorder = [audio](int max_sec, std::function<void()> on_max, std::optional<int> device) {
    return std::make_unique<AudioRecorderControl>(audio, max_sec, std::move(on_max), device);
  };
  // The kind is copied into a std::string because a string_view does not own its characters, and
  // this factory may run long after the caller's text is gone. Each call asks for a keyboard hook
  // for that kind.
  c.make_hotkey = [kind = std::string(platform_kind)](const std::string& mode, std::function<void()> on_activate,
                                                     std::function<void()> on_deactivate)
      -> std::unique_ptr<HotkeyControl> {
    return std::make_unique<HotkeyManagerControl>(std::move(on_activate), std::move(on_deactivate), mode,
                                                  make_platform_keyboard_hook(kind));
  };
  c.model_locator = model_locator_of(downloader);
  c.make_whisper_recognizer = make_whisper_recognizer;
  c.make_gigaam_recognizer = make_gigaam_recognizer;
  c.make_hybrid_recognizer = make_hybrid_recognizer;
  c.make_pipeline = [audio](std::shared_ptr<Recognizer> recognizer, StreamingPipelineOptions options) {
    return make_pipeline(audio, std::move(recognizer), std::move(options));
  };
  // The explicit return type gives the lambda the interface pointer whatever concrete type the
  // helper returns.
  c.make_diarization_layer = [downloader](const DiarizationSettings& settings) -> std::shared_ptr<DiarizationLayerControl> {
    return make_stage_n_diarization(settings, downloader);
  };
  c.make_wakeword_listener = [audio](const WakeWordSettings& settings) -> std::shared_ptr<WakeWordControl> {
    return std::make_shared<WakeWordListenerControl>(audio, settings);
  };
  c.file_services = file_services();
  c.make_meeting_microphone = microphone_source_factory(audio);
  // Takes a copy of the microphone factory, so it must follow the assignment above; before it, the
  // dialogs would receive an empty function.
  c.voiceprint_dialogs = make_qt_voiceprint_dialogs(c.make_meeting_microphone);
  // The only capture by reference here: the runtime is borrowed, not shared like the other
  // services.
  c.install_signal_handlers = [&gui](std::function<void(int)> on_signal) {
    gui.install_signal_handlers(std::move(on_signal));
  };
  // Stays last so that it works on a complete structure and an entry it sets is not overwritten by
  // the portable defaults above. It receives the same device layer as they do.
  apply_platform_components(c, platform_kind, audio, system_mac_hooks);
  return c;
}

}  // namespace delvanook
