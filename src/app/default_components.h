#pragma once

#include <memory>

#include "app/components.h"
#include "infra/audio/audio_devices.h"
#include "infra/hotkey/hotkey_manager.h"

namespace delvanook {

class GuiRuntime;

// The collaborators of this build: Qt tray, overlay and UI thread, the PortAudio recorder,
// ONNX Runtime's capability probe, and placeholders for the components that are not part of
// the build yet. `audio` is the device layer every capture goes through (absent: the detected
// platform's, see make_platform_audio_devices). Call on the main thread after the GuiRuntime exists.
AppComponents default_components(GuiRuntime& gui, std::shared_ptr<AudioDevices> audio = nullptr);

// The hotkey manager as the controller reaches it.
// Thread-safety: start and stop from the owner's thread (see HotkeyManager).
class HotkeyManagerControl final : public HotkeyControl {
 public:
  HotkeyManagerControl(std::function<void()> on_activate, std::function<void()> on_deactivate,
                       const std::string& mode, std::shared_ptr<KeyboardHook> hook);
  void start() override { manager_.start(); }
  void stop() override { manager_.stop(); }

 private:
  HotkeyManager manager_;
};

// The keyboard hook of this build. The Windows and macOS hooks come with their platform packs;
// until then every build listens to the injected hook, which demo mode and tests drive.
std::shared_ptr<KeyboardHook> platform_keyboard_hook();

// The model folders and downloads of the model downloader.
ModelLocator default_model_locator();
// The Whisper recogniser of this build.
std::shared_ptr<Recognizer> make_default_whisper_recognizer(const std::string& source, Device device,
                                                            ComputeType compute_type);
// A pipeline with the standard chunker, capturing from the microphone of `audio`
// unless the options bring a source of their own.
std::shared_ptr<StreamingPipeline> make_default_pipeline(std::shared_ptr<AudioDevices> audio,
                                                         std::shared_ptr<Recognizer> recognizer,
                                                         StreamingPipelineOptions options);

}  // namespace delvanook
