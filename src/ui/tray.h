#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ui/tray_state.h"

// The tray as the controller sees it. Implementations: SystemTray (Qt) and test doubles.

namespace delvanook {

// New values for update_settings(); only the present ones are applied.
struct TraySettingsUpdate {
  // Recognition language mode.
  std::optional<std::string> language;
  // Input device: present with nullopt inside means "the default device".
  std::optional<std::optional<int>> audio_device;
  // Recognition backend name.
  std::optional<std::string> asr_backend;
  // Wake word on or off.
  std::optional<bool> wakeword;
  // Hotkey mode.
  std::optional<std::string> hotkey;
  // Notifications on or off.
  std::optional<bool> notifications;
};

// Thread-safety: set_state, notify, update_meeting_state, update_settings and stop may be
// called from any thread; run belongs to the main thread.
class Tray {
 public:
  // Called once the icon exists, on the main thread.
  using SetupCallback = std::function<void()>;

  virtual ~Tray() = default;
  // Shows the icon, calls `setup` and runs the main event loop until stop().
  virtual void run(SetupCallback setup) = 0;
  // Ends run(). Idempotent.
  virtual void stop() = 0;
  virtual void set_state(TrayState state, const std::string& error_message = "") = 0;
  // The share of a running file transcription, in whole percent, shown with the processing
  // state's status line and tooltip; absent = none. Cleared by every set_state.
  virtual void set_progress(std::optional<int> percent) { (void)percent; }
  virtual void notify(const std::string& title, const std::string& message) = 0;
  virtual void update_meeting_state(bool active) = 0;
  virtual void update_settings(const TraySettingsUpdate& values) = 0;
};

}  // namespace delvanook
