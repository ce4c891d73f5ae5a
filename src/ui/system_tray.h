#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ports/audio_hotplug_monitor.h"
#include "ui/tray.h"

// The notification-area icon with its state pictures, tooltip, menu and notifications, on
// QSystemTrayIcon. It holds no application logic: a menu action updates the tray's own copy
// of the value, calls the controller's callback and rebuilds the menu.

namespace delvanook {

// The controller's handlers; any may be empty (the action then only updates the tray).
struct TrayCallbacks {
  std::function<void(const std::string& mode)> on_language_change;
  std::function<void(std::optional<int> device_index)> on_audio_device_change;
  std::function<void(const std::string& backend)> on_asr_backend_change;
  std::function<void(bool on)> on_wakeword_toggle;
  std::function<void(bool on)> on_meeting_toggle;
  std::function<void()> on_enroll_voice;
  std::function<void()> on_voice_list;
  std::function<void()> on_voice_correct_last;
  std::function<void()> on_voice_export;
  std::function<void()> on_voice_import;
  std::function<void()> on_transcribe_file;
  std::function<void()> on_bug_report;
  std::function<void()> on_settings_open;
  std::function<void()> on_exit;
  std::function<void()> on_audio_devices_changed;
};

// The values the tray tracks, and their starting values.
struct TrayValues {
  // Recognition language mode.
  std::string language = "auto";
  // Input device index; absent = the default device.
  std::optional<int> audio_device;
  // Recognition backend.
  std::string asr_backend = "auto";
  // Wake word on.
  bool wakeword = false;
  // A meeting is being recorded.
  bool meeting_active = false;
  // Hotkey mode.
  std::string hotkey = "shift+shift";
  // Notifications shown.
  bool notifications = true;

  bool operator==(const TrayValues&) const = default;
};

// One microphone for the device menu.
struct TrayInputDevice {
  // Device index, passed back to on_audio_device_change.
  int index = 0;
  // Display name.
  std::string name;

  bool operator==(const TrayInputDevice&) const = default;
};

// What the tray uses from the rest of the system.
struct TrayServices {
  // The input devices in display order; throws when they cannot be listed.
  std::function<std::vector<TrayInputDevice>()> list_input_devices;
  // Re-enumerates the audio library's devices before a hot-plug refresh.
  std::function<void()> refresh_devices;
  // Debounced device-change events; may be null.
  std::shared_ptr<AudioHotplugMonitor> hotplug_monitor;
  // Reports an error message to the crash reporter (level "error", tag source "tray").
  std::function<void(const std::string& message)> report_error;
  // Use the macOS hotkey names.
  bool macos = false;
};

// A menu item as shown, for inspection.
struct TrayMenuEntry {
  std::string text;
  bool separator = false;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
  // Items of a submenu.
  std::vector<TrayMenuEntry> children;
};

// Thread-safety: as Tray. Construction, run and the inspection members belong to the thread
// of the QApplication (the main thread); other threads' calls are queued to it.
class SystemTray final : public Tray {
 public:
  SystemTray(TrayCallbacks callbacks, TrayValues initial, TrayServices services);
  ~SystemTray() override;
  SystemTray(const SystemTray&) = delete;
  SystemTray& operator=(const SystemTray&) = delete;

  void run(SetupCallback setup) override;
  void stop() override;
  void set_state(TrayState state, const std::string& error_message = "") override;
  void set_progress(std::optional<int> percent) override;
  void notify(const std::string& title, const std::string& message) override;
  void update_meeting_state(bool active) override;
  void update_settings(const TraySettingsUpdate& values) override;

  // Creates the icon and its menu without showing it; run() does this first.
  void create_icon();
  // The hot-plug handler (the monitor's events arrive here on the main thread).
  void on_audio_hotplug();

  // Inspection, main thread only.
  TrayState state() const;
  std::string error_message() const;
  std::string tooltip() const;
  std::string status_text() const;
  TrayValues values() const;
  std::vector<TrayMenuEntry> menu_entries() const;
  // Triggers the item reached by these texts (submenu title, then item); false if none.
  bool trigger_menu_item(const std::vector<std::string>& path);
  // Notifications handed to the system so far.
  int notifications_shown() const;
  // True while the pulse animation runs.
  bool animating() const;
  // Times the menu was rebuilt.
  int menu_rebuilds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace delvanook
