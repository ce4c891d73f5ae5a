// The tray's commands, each routed to the group that serves it.
#include "app/delvanook_app.h"

#include "common/logging.h"

namespace delvanook {

TrayCallbacks DelvaNookApp::tray_callbacks() {
  TrayCallbacks cb;
  cb.on_language_change = [this](const std::string& mode) { on_language_change(mode); };
  cb.on_audio_device_change = [this](std::optional<int> device) { on_audio_device_change(device); };
  cb.on_asr_backend_change = [this](const std::string& backend) { models_->on_asr_backend_change(backend); };
  cb.on_wakeword_toggle = [this](bool on) { models_->on_wakeword_toggle(on); };
  MeetingCommands* meetings = meetings_.get();
  cb.on_meeting_toggle = [meetings](bool on) { meetings->on_meeting_toggle(on); };
  cb.on_enroll_voice = [meetings] { meetings->on_enroll_voice(); };
  cb.on_voice_list = [meetings] { meetings->on_voice_list(); };
  cb.on_voice_correct_last = [meetings] { meetings->on_voice_correct_last(); };
  cb.on_voice_export = [meetings] { meetings->on_voice_export(); };
  cb.on_voice_import = [meetings] { meetings->on_voice_import(); };
  cb.on_transcribe_file = [this] { files_->on_transcribe_file(); };
  SettingsCommands* settings = settings_.get();
  cb.on_bug_report = [settings] { settings->on_bug_report(); };
  cb.on_settings_open = [settings] { settings->open_settings_window(); };
  cb.on_exit = [this] { on_exit(); };
  cb.on_audio_devices_changed = [this] { on_audio_devices_changed(); };
  return cb;
}

void DelvaNookApp::on_language_change(const std::string& mode) { settings_->on_language_change(mode); }

void DelvaNookApp::on_audio_device_change(std::optional<int> device) { settings_->on_audio_device_change(device); }

void DelvaNookApp::on_audio_devices_changed() { settings_->on_audio_devices_changed(); }

}  // namespace delvanook
