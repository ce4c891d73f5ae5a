#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/context/components.h"
#include "infra/audio/audio_devices.h"
#include "infra/hotkey/hotkey_manager.h"

// The composition root: the one place that decides which implementation serves each of the
// controller's collaborators in this build, and builds the shared services (the model
// downloader, the keyboard hook of the bound platform pack) it hands to them.

namespace delvanook {

class GuiRuntime;

// The collaborators of this build: Qt tray, overlay and UI thread, the PortAudio recorder, the
// model downloader behind the model provider and the model locator, the platform pack's
// keyboard hook, ONNX Runtime's capability probe, and placeholders for the components that are
// not part of the build yet. `platform_kind` is the kind init_platform bound. Call on the main
// thread after the GuiRuntime exists; `gui` must outlive the components. `audio` is the device
// layer the recorder, the tray's device list and the dictation pipeline capture through; null
// builds the bound pack's (demo mode passes one over its stand-in microphone).
AppComponents compose_app_components(GuiRuntime& gui, std::string_view platform_kind,
                                     std::shared_ptr<AudioDevices> audio = nullptr);

// The settings window's services for the stand-alone settings process: the bound pack's
// device lists, the window opening as a top-level window.
SettingsWindowServices compose_settings_window_services(std::string_view platform_kind);

// The hotkey manager as the controller reaches it.
// Thread-safety: start and stop from the owner's thread (see HotkeyManager).
class HotkeyManagerControl final : public HotkeyControl {
 public:
  HotkeyManagerControl(std::function<void()> on_activate, std::function<void()> on_deactivate,
                       const std::string& mode, std::shared_ptr<KeyboardHook> hook);
  void start() override { manager_.start(); }
  void stop() override { manager_.stop(); }
  bool set_hotkey_mode(const std::string& mode) override {
    manager_.set_hotkey_mode(mode);
    return true;
  }

 private:
  HotkeyManager manager_;
};

}  // namespace delvanook
