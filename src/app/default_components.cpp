/*
 * Fills the table of factories and services from which the controller builds itself. Crash
 * reporter, updater and model provider are created at once, while tray, overlay, UI thread,
 * recorder and hotkey are lambdas that create a new object when the controller calls them. Tray
 * errors flow back into the same crash reporter that the table holds.
 */
#include "app/default_components.h"

#include "common/logging.h"
#include "infra/audio/audio_devices.h"
#include "infra/audio/audio_recorder.h"
#include "ports/registry.h"
#include "ui/gui_runtime.h"
#include "ui/transcription_overlay.h"

namespace delvanook {

namespace {

// Gives AudioRecorder the RecorderControl interface. The recorder is held by value, so it lives
// exactly as long as this object.
class AudioRecorderControl final : public RecorderControl {
 public:
  AudioRecorderControl(int max_duration_sec, std::function<void()> on_max, std::optional<int> device)
      : recorder_(max_duration_sec, std::move(on_max), device) {}
  std::pair<bool, std::string> check_device() override { return recorder_.check_device(); }
  bool is_recording() const override { return recorder_.is_recording(); }
  void stop() override { recorder_.stop(); }

 private:
  AudioRecorder recorder_;
};

std::vector<TrayInputDevice> list_tray_devices() {
  std::vector<TrayInputDevice> out;
  for (const auto& device : get_input_devices()) out.push_back({device.index, device.name});
  return out;
}

}  // namespace

AppComponents default_components(GuiRuntime& gui) {
  AppComponents c;
  c.detect_capabilities = [] { return detect(); };
  c.make_overlay = [] { return std::make_unique<TranscriptionOverlay>(); };
  c.crash_reporter = std::make_shared<AbsentCrashReporter>();
  c.updater = std::make_shared<AbsentUpdater>();
  c.models = std::make_shared<AbsentModelProvider>();
  // The tray factory captures this copy, so replacing c.crash_reporter later does not change where
  // tray errors are reported.
  auto reporter = c.crash_reporter;
  c.make_tray = [reporter](TrayCallbacks callbacks, TrayValues initial) {
    TrayServices services;
    services.list_input_devices = list_tray_devices;
    services.refresh_devices = refresh_devices;
    try {
      // An unbound port is the one failure tolerated here: the monitor keeps its initial value and
      // the tray is still built. Other exceptions reach the caller of make_tray.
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
  c.make_recorder = [](int max_sec, std::function<void()> on_max, std::optional<int> device) {
    return std::make_unique<AudioRecorderControl>(max_sec, std::move(on_max), device);
  };
  c.make_hotkey = [](const std::string&) { return std::make_unique<AbsentHotkey>(); };
  c.load_model = load_model_unavailable;
  c.start_file_transcription = file_transcription_unavailable;
  // The runtime is captured by reference, so it must still exist when the controller calls this.
  c.install_signal_handlers = [&gui](std::function<void(int)> on_signal) {
    gui.install_signal_handlers(std::move(on_signal));
  };
  return c;
}

}  // namespace delvanook
