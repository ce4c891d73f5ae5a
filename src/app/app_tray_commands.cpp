// The tray's commands. The settings they change are stored at once; applying them to the
// running recogniser, the meeting recorder and the dialogs belongs to components that are
// not part of this build, which the log says plainly.
#include "app/delvanook_app.h"

#include "common/logging.h"
#include "common/py_format.h"

namespace delvanook {

// Each entry captures a bare `this` and forwards to one member, so this object must outlive the
// returned table and every copy of it. No command runs while the table is built.
TrayCallbacks DelvaNookApp::tray_callbacks() {
  TrayCallbacks cb;
  cb.on_language_change = [this](const std::string& mode) { _on_language_change(mode); };
  cb.on_audio_device_change = [this](std::optional<int> device) { _on_audio_device_change(device); };
  cb.on_asr_backend_change = [this](const std::string& backend) { _on_asr_backend_change(backend); };
  cb.on_wakeword_toggle = [this](bool on) { _on_wakeword_toggle(on); };
  cb.on_meeting_toggle = [this](bool on) { _on_meeting_toggle(on); };
  cb.on_enroll_voice = [this] { _on_enroll_voice(); };
  cb.on_voice_list = [this] { _on_voice_list(); };
  cb.on_voice_correct_last = [this] { _on_voice_correct_last(); };
  cb.on_voice_export = [this] { _on_voice_export(); };
  cb.on_voice_import = [this] { _on_voice_import(); };
  cb.on_transcribe_file = [this] { _on_transcribe_file(); };
  cb.on_bug_report = [this] { _on_bug_report(); };
  cb.on_settings_open = [this] { _open_settings_window(); };
  cb.on_exit = [this] { _on_exit(); };
  cb.on_audio_devices_changed = [this] { _on_audio_devices_changed(); };
  return cb;
}

// Logs a warning and changes neither config nor tray, so a handler whose menu item already shows a
// new state has to put it back itself, as _on_meeting_toggle() does.
void DelvaNookApp::not_available(const char* command) {
  log_->warn("{}: not available in this build yet", command);
}

// `mode` is stored as given, with no check here. The lambda holds it by reference, so it has to
// run before this handler returns.
void DelvaNookApp::_on_language_change(const std::string& mode) {
  config_->update_and_save([&](Config& c) { c.language_mode = mode; });
  log_->info("language_mode -> {} (saved; takes effect with the next recogniser load)", mode);
}

// An absent `device` goes to the config as absent and is logged as "default"; device 3 logs "audio
// input -> 3". Index 0 counts as a real choice, since the test is for presence, not for non-zero.
void DelvaNookApp::_on_audio_device_change(std::optional<int> device) {
  config_->update_and_save([&](Config& c) { c.set_audio_device(device); });
  log_->info("audio input -> {} (saved; takes effect at the next start)",
             device ? std::to_string(*device) : std::string("default"));
}

// Turning on logs the warning and then sets the tray state to false; turning off only logs. With a
// null `tray_` there is no mark to reset.
void DelvaNookApp::_on_meeting_toggle(bool on) {
  not_available("meeting recording");
  // Nothing was started: take the check mark back.
  if (on && tray_) tray_->update_meeting_state(false);
}

void DelvaNookApp::_on_enroll_voice() { not_available("voice enrolment"); }
void DelvaNookApp::_on_voice_list() { not_available("voice list"); }
void DelvaNookApp::_on_voice_correct_last() { not_available("meeting speaker correction"); }
void DelvaNookApp::_on_voice_export() { not_available("voice export"); }
void DelvaNookApp::_on_voice_import() { not_available("voice import"); }
void DelvaNookApp::_on_transcribe_file() { not_available("file transcription"); }
void DelvaNookApp::_on_bug_report() { not_available("bug report"); }
void DelvaNookApp::_open_settings_window() { not_available("settings window"); }
// Only a log entry: the stored device choice stays as it was.
void DelvaNookApp::_on_audio_devices_changed() { log_->info("audio device list changed"); }

}  // namespace delvanook
