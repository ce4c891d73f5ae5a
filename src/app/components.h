#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/build_info/capabilities.h"
#include "core/config/config.h"
#include "ui/overlay.h"
#include "ui/system_tray.h"
#include "ui/ui_thread.h"

// The collaborators of the application controller, each behind a small interface, so that
// the controller can be built with test doubles and so that a component another module will
// supply is reached the same way before and after it exists. Placeholders for components that
// are not part of this build say so in the log and report failure; none pretends to work.

namespace delvanook {

// The microphone check and simple recorder.
// Thread-safety: implementations accept calls from any thread.
class RecorderControl {
 public:
  virtual ~RecorderControl() = default;
  // (usable, reason).
  virtual std::pair<bool, std::string> check_device() = 0;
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
};

// The update checker facade and its periodic check. Thread-safety: main thread.
class UpdaterControl {
 public:
  virtual ~UpdaterControl() = default;
  virtual void init() = 0;
  // Cancels the periodic check timer, if any.
  virtual void cancel_auto_check() = 0;
  virtual void shutdown() = 0;
};

// Model acquisition. Thread-safety: implementations accept calls from any thread.
class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  // Takes the configuration's repository and mirror maps.
  virtual void apply_config(const Config& config) = 0;
  // Makes sure the models of the configured backend are on disk; (ok, message).
  virtual std::pair<bool, std::string> ensure_models_downloaded(const std::string& model,
                                                                const std::string& asr_backend,
                                                                const std::string& language_mode) = 0;
};

// What the model loader may do to the application.
struct ModelLoadContext {
  // Sets the model-loaded gate.
  std::function<void()> mark_loaded;
  // Shows a state in the tray.
  std::function<void(TrayState, const std::string&)> set_tray_state;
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
  // The hotkey manager: (hotkey mode).
  std::function<std::unique_ptr<HotkeyControl>(const std::string&)> make_hotkey;
  std::shared_ptr<CrashReporting> crash_reporter;
  std::shared_ptr<UpdaterControl> updater;
  std::shared_ptr<ModelProvider> models;
  // Loads the recognition model on the loader thread; returns when done or failed.
  std::function<void(const ModelLoadContext&)> load_model;
  // Starts the transcription of one external file (returns at once).
  std::function<void(const std::filesystem::path&)> start_file_transcription;
  // Installs the interrupt and terminate handlers; the callback runs on the main thread.
  std::function<void(std::function<void(int)>)> install_signal_handlers;
};

// Placeholders for components that are not part of this build.

// Asks through the NativeDialog port; every other operation logs that the reporter is absent.
class AbsentCrashReporter final : public CrashReporting {
 public:
  void init(const InitOptions& options) override;
  std::optional<bool> ask_consent() override;
  void set_enabled(bool enabled) override;
  void set_tag(const std::string& key, const std::string& value) override;
  void capture_message(const std::string& text, const std::string& level,
                       const std::map<std::string, std::string>& tags) override;
};

class AbsentUpdater final : public UpdaterControl {
 public:
  void init() override;
  void cancel_auto_check() override {}
  void shutdown() override {}
};

class AbsentModelProvider final : public ModelProvider {
 public:
  void apply_config(const Config& config) override;
  std::pair<bool, std::string> ensure_models_downloaded(const std::string&, const std::string&,
                                                        const std::string&) override;
};

class AbsentHotkey final : public HotkeyControl {
 public:
  void start() override;
  void stop() override {}
};

// The title and text of the crash-report consent question.
extern const char* const CONSENT_TITLE;
extern const char* const CONSENT_MESSAGE;

// Logs that the recognition model cannot be loaded in this build and shows the error state.
void load_model_unavailable(const ModelLoadContext& context);
// Logs that file transcription is not part of this build.
void file_transcription_unavailable(const std::filesystem::path& path);

}  // namespace delvanook
