#include "app/composition_root.h"

#include "app/models/downloader_model_provider.h"
#include "app/placeholders.h"
#include "common/logging.h"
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
#include "ui/gui_runtime.h"
#include "ui/model_download_window.h"
#include "ui/transcription_overlay.h"

namespace delvanook {

namespace {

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

std::vector<TrayInputDevice> list_tray_devices(AudioDevices& audio) {
  std::vector<TrayInputDevice> out;
  for (const auto& device : audio.get_input_devices()) out.push_back({device.index, device.name});
  return out;
}

// The model folders and downloads of `downloader`.
ModelLocator model_locator_of(const std::shared_ptr<ModelDownloader>& downloader) {
  ModelLocator m;
  m.whisper_local_path = [downloader](const std::string& model) { return downloader->get_whisper_local_path(model); };
  m.ensure_whisper_model_available = [downloader](const std::string& model) {
    return downloader->ensure_whisper_model_available(model);
  };
  m.gigaam_model_path = [downloader](const std::string& variant) { return downloader->get_gigaam_model_path(variant); };
  m.whisper_repo = [downloader](const std::string& model) { return downloader->get_whisper_repo(model); };
  return m;
}

std::shared_ptr<Recognizer> make_whisper_recognizer(const std::string& source, Device device,
                                                    ComputeType compute_type) {
  TranscriberOptions options;
  options.model_size = source;
  options.device = device;
  options.compute_type = compute_type;
  return std::make_shared<Transcriber>(std::move(options));
}

// A pipeline with the standard chunker, capturing from the microphone of `audio` unless the
// options bring a source of their own.
std::shared_ptr<StreamingPipeline> make_pipeline(std::shared_ptr<AudioDevices> audio,
                                                 std::shared_ptr<Recognizer> recognizer,
                                                 StreamingPipelineOptions options) {
  if (!options.make_source) options.make_source = microphone_source_factory(std::move(audio));
  return std::make_shared<StreamingPipeline>(std::move(recognizer), std::move(options));
}

}  // namespace

HotkeyManagerControl::HotkeyManagerControl(std::function<void()> on_activate, std::function<void()> on_deactivate,
                                           const std::string& mode, std::shared_ptr<KeyboardHook> hook)
    : manager_(std::move(on_activate), std::move(on_deactivate), mode, std::move(hook)) {}

AppComponents compose_app_components(GuiRuntime& gui, std::string_view platform_kind,
                                     std::shared_ptr<AudioDevices> audio) {
  if (!audio) audio = make_platform_audio_devices(platform_kind);
  AppComponents c;
  const auto downloader = std::make_shared<ModelDownloader>(downloader_settings_from_environment());
  c.detect_capabilities = [] { return detect(); };
  c.make_overlay = [] { return std::make_unique<TranscriptionOverlay>(); };
  c.crash_reporter = std::make_shared<AbsentCrashReporter>();
  c.updater = std::make_shared<AbsentUpdater>();
  c.models = std::make_shared<DownloaderModelProvider>(downloader, ModelDownloadWindow::create_if_possible);
  auto reporter = c.crash_reporter;
  c.make_tray = [reporter, audio](TrayCallbacks callbacks, TrayValues initial) {
    TrayServices services;
    services.list_input_devices = [audio] { return list_tray_devices(*audio); };
    services.refresh_devices = [audio] { audio->refresh_devices(); };
    try {
      services.hotplug_monitor = get_audio_hotplug_monitor();
    } catch (const PortNotBoundError&) {
      get_logger("tray")->warn("audio hotplug monitor not bound; the device menu refreshes on user actions only");
    }
    services.report_error = [reporter](const std::string& message) {
      reporter->capture_message(message, "error", {{"source", "tray"}});
    };
    return std::make_unique<SystemTray>(std::move(callbacks), std::move(initial), std::move(services));
  };
  c.make_ui_thread = [] { return std::make_unique<UiThread>(); };
  c.make_recorder = [audio](int max_sec, std::function<void()> on_max, std::optional<int> device) {
    return std::make_unique<AudioRecorderControl>(audio, max_sec, std::move(on_max), device);
  };
  c.make_hotkey = [kind = std::string(platform_kind)](const std::string& mode, std::function<void()> on_activate,
                                                     std::function<void()> on_deactivate)
      -> std::unique_ptr<HotkeyControl> {
    return std::make_unique<HotkeyManagerControl>(std::move(on_activate), std::move(on_deactivate), mode,
                                                  make_platform_keyboard_hook(kind));
  };
  c.model_locator = model_locator_of(downloader);
  c.make_whisper_recognizer = make_whisper_recognizer;
  c.make_pipeline = [audio](std::shared_ptr<Recognizer> recognizer, StreamingPipelineOptions options) {
    return make_pipeline(audio, std::move(recognizer), std::move(options));
  };
  c.make_diarization_layer = [](const DiarizationSettings&) { return std::make_shared<AbsentDiarizationLayer>(); };
  c.make_wakeword_listener = [audio](const WakeWordSettings& settings) -> std::shared_ptr<WakeWordControl> {
    return std::make_shared<WakeWordListenerControl>(audio, settings);
  };
  c.start_file_transcription = file_transcription_unavailable;
  c.install_signal_handlers = [&gui](std::function<void(int)> on_signal) {
    gui.install_signal_handlers(std::move(on_signal));
  };
  return c;
}

}  // namespace delvanook
