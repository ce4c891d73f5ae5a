#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"
#include "core/config/config.h"

// The logic of the settings window, without widgets: the nine pages as a list of controls
// bound to the fields of a copy of the configuration record, the edited values, what Save,
// Reset, the update area and the report buttons do. The window (settings_window.h) draws the
// pages and forwards every user action here; tests drive this class directly.

namespace delvanook {

// Fields whose change needs no action beyond the shared record.
extern const std::vector<std::string> HOT_RELOAD_FIELDS;
// Fields whose change reloads the recogniser in the background.
extern const std::vector<std::string> RESTART_FIELDS;

// One input device of the device list: (index, name).
using SettingsInputDevice = std::pair<int, std::string>;

// One output device of the device list.
struct SettingsOutputDevice {
  // Endpoint identifier (stored as the configuration's system_audio_device).
  std::string id;
  // Display name.
  std::string name;
  // The name looks like headphones or a headset.
  bool headphones = false;
  // The system's default output.
  bool is_default = false;
};

// What the window may call; every member may be empty (the Part's "missing callback").
struct SettingsCallbacks {
  // After a successful save with a non-empty change set; may throw.
  std::function<void(const std::vector<std::string>& changes)> save;
  // The device lists; may throw (logged, then empty).
  std::function<std::vector<SettingsInputDevice>()> input_devices;
  std::function<std::vector<SettingsOutputDevice>()> output_devices;
  // The update buttons and the update area; may throw.
  std::function<void()> check_for_updates;
  std::function<std::string()> update_status;
  std::function<std::string()> version;
  std::function<void()> apply_update;
  std::function<bool()> update_ready;
  std::function<void()> download_update;
  std::function<bool()> update_downloadable;
  std::function<void()> restart;
  // The crash reporter: uploads on or off, one event, flushing its queue for at most the
  // given seconds, and its queue directory. Feedback and the test send need the first three.
  std::function<void(bool enabled)> set_crash_reports_enabled;
  std::function<void(const std::string& text, const std::string& level,
                     const std::map<std::string, std::string>& tags)>
      capture_message;
  std::function<void(double timeout_sec)> flush_reports;
  std::function<std::filesystem::path()> report_queue_dir;
};

// Where the window writes: the record with every edited field put into the shared record,
// written to the configuration file. False when the file could not be written.
using SettingsCommit = std::function<bool(const Config& record, const std::vector<std::string>& changes)>;

// What the machine and the installation offer the window.
struct SettingsEnvironment {
  // "cuda", "coreml" or "none".
  std::string gpu_kind = "none";
  // The build variant is the CUDA one.
  bool is_cuda_build = false;
  // The diarization model runners are part of the build.
  bool has_diarization = false;
  // "linux", "win" or "mac": which platform sections the "Поведение" page shows.
  std::string platform = "linux";
  // The configuration directory and file.
  std::filesystem::path config_dir;
  std::filesystem::path config_path;
};

enum class ControlKind {
  dropdown,   // read-only choice among options
  check,      // check box
  slider,     // continuous scale with a value label
  directory,  // entry with a "…" chooser
  note,       // grey explanatory text
  warning,    // the loudspeaker warning (shown only when it applies)
  heading,    // bold line
  text,       // plain line
  entry,      // free one-line text (not bound to a field)
  multiline,  // free ten-line text (not bound to a field)
  button,     // an action
  status,     // a status label that an action fills
};

// One choice of a dropdown: the stored value, its label and an optional description.
struct SettingsOption {
  nlohmann::json value;
  std::string label;
  std::string description;
};

// One control of a page.
struct SettingsControl {
  ControlKind kind = ControlKind::note;
  // The bound field (dropdown, check, slider, directory); "audio_device" and
  // "system_audio_device" stand for the device tokens.
  std::string field;
  // Row label, check-box text, note text, button text.
  std::string label;
  // Identifier of a button, entry or status label ("save", "feedback_status", ...).
  std::string id;
  std::vector<SettingsOption> options;
  // Slider range; integer sliders store whole numbers.
  double min = 0.0;
  double max = 0.0;
  bool integer = false;
  // The dropdown shows the description of the current value under its row.
  bool with_descriptions = false;
};

struct SettingsSection {
  // Empty for a page without sections.
  std::string title;
  std::vector<SettingsControl> controls;
};

struct SettingsPage {
  std::string title;
  std::vector<SettingsSection> sections;
};

// What Save or Reset ended with.
struct SettingsSaveOutcome {
  // The window closes.
  bool close = false;
  // The file was written.
  bool wrote = false;
  // Sorted names of the changed fields.
  std::vector<std::string> changes;
  // A message box to show (empty title = none).
  std::string box_title;
  std::string box_text;
  bool box_is_error = true;
};

// The update area of the "Обновления" page.
struct UpdateAreaState {
  std::string status;
  bool show_apply = false;
  bool show_download = false;
  bool show_hint = true;
  bool operator==(const UpdateAreaState&) const = default;
};

// A status label's text and colour ("#1b7f1b" green, "#c62828" red, "#c77700" orange, "#666666" grey).
struct StatusText {
  std::string text;
  std::string color;
};

// Thread-safety: not thread-safe; the window uses it on the UI thread only.
class SettingsModel {
 public:
  // `record` is the shared record as it is when the window opens (the snapshot the change
  // set is computed against). The device lists are read here, once.
  SettingsModel(Config record, SettingsEnvironment environment, SettingsCallbacks callbacks);

  const std::vector<SettingsPage>& pages() const { return pages_; }
  // The control bound to `field`, or null.
  const SettingsControl* control(const std::string& field) const;

  // The edited value of a bound field (device fields: null or the index / id).
  nlohmann::json value(const std::string& field) const;
  // Takes a user's edit. Refuses (and keeps the old value) a value of the wrong type, a
  // dropdown value that is not one of its options, a slider value outside its range or a
  // text outside the field's allowed set, with a message for the user.
  Status set_value(const std::string& field, const nlohmann::json& value);
  // The option a dropdown shows: the current value's, or the first when it is not offered.
  std::size_t shown_option(const std::string& field) const;
  // The description under a dropdown with descriptions.
  std::string description(const std::string& field) const;
  // The slider's value label: rounded to an integer or with two decimals.
  std::string slider_label(const std::string& field) const;
  // The loudspeaker warning applies to the current output-device choice.
  bool loudspeaker_warning() const;

  // The record Save would write, and its differences from the snapshot (sorted names).
  Config collect() const;
  std::vector<std::string> change_set() const;

  // Save: an empty change set closes without writing; otherwise `commit` writes, and the
  // save callback gets the change set.
  SettingsSaveOutcome save(const SettingsCommit& commit);
  // Reset after the user's yes: every field to its default, written, and the save callback
  // called with every field name.
  SettingsSaveOutcome reset(const SettingsCommit& commit);

  // The update area, read through the callbacks (a failing one counts as false or "").
  UpdateAreaState update_area() const;
  // The three update buttons; the message box to show, if any (empty title = none).
  // `confirm` asks the user yes/no before an update is applied.
  std::pair<std::string, std::string> check_updates_clicked();
  std::pair<std::string, std::string> download_update_clicked();
  std::pair<std::string, std::string> apply_update_clicked(const std::function<bool()>& confirm);

  // The report buttons need the crash reporter; without it they are disabled.
  bool reporting_available() const;
  // Uploads are on in the edited record (absent counts as off).
  bool crash_reports_enabled() const;
  // The consent step's yes: uploads on in the record (ticking the check box) and in the reporter.
  void grant_crash_reports();
  // Sends the feedback message; `consent` asks the user when uploads are off.
  // An empty message gives the information box text in `box` and sends nothing.
  StatusText send_feedback(const std::string& contact, const std::string& message,
                           const std::function<bool()>& consent, std::string* box = nullptr);
  StatusText test_send(const std::function<bool()>& consent);

  const SettingsEnvironment& environment() const { return env_; }
  // The crash reporter's queue folder, or "crashreports" in the configuration directory.
  std::filesystem::path report_folder() const;
  std::string version() const;
  const Config& snapshot() const { return snapshot_; }

 private:
  void build_pages();
  void apply_presets();
  bool consent_step(const std::function<bool()>& consent, StatusText* cancelled);

  Config snapshot_;
  SettingsEnvironment env_;
  SettingsCallbacks callbacks_;
  std::vector<SettingsInputDevice> inputs_;
  std::vector<SettingsOutputDevice> outputs_;
  std::map<std::string, nlohmann::json> values_;
  std::vector<SettingsPage> pages_;
};

// The texts of the message boxes and dialogs the window shows.
namespace settings_text {
inline constexpr const char* WINDOW_TITLE = "DelvaNook — Настройки";
inline constexpr const char* RESET_TITLE = "Сброс";
inline constexpr const char* RESET_QUESTION =
    "Сбросить ВСЕ настройки к значениям по умолчанию?\n\nТекущая конфигурация будет перезаписана.";
inline constexpr const char* CONSENT_TITLE = "Отправка отчётов отключена";
inline constexpr const char* CONSENT_QUESTION =
    "Отправка отчётов сейчас выключена в настройках («Поведение»). Включить и продолжить отправку?\n\n"
    "Это действие не сохранится автоматически — закройте настройки кнопкой «Сохранить».";
inline constexpr const char* APPLY_TITLE = "Перезапуск DelvaNook";
inline constexpr const char* APPLY_QUESTION = "DelvaNook будет перезапущен для применения обновления. Продолжить?";
}  // namespace settings_text

}  // namespace delvanook
