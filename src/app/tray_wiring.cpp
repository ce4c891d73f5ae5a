// The tray's commands, each routed to the group that serves it. The settings changed here are
// stored at once and take effect with the next recogniser load or start.
#include "app/delvanook_app.h"

#include "common/logging.h"

namespace delvanook {

TrayCallbacks DelvaNookApp::tray_callbacks() {
  TrayCallbacks cb;
  cb.on_language_change = [this](const std::string& mode) { on_language_change(mode); };
  cb.on_audio_device_change = [this](std::optional<int> device) { on_audio_device_change(device); };
  cb.on_asr_backend_change = [this](const std::string& backend) { models_->on_asr_backend_change(backend); };
  cb.on_wakeword_toggle = [this](bool on) { models_->on_wakeword_toggle(on); };
  // A plain pointer taken once, here: unavailable_ must be set before the callbacks are built and
  // must live as long as the tray can call them.
  UnavailableCommands* later = unavailable_.get();
  cb.on_meeting_toggle = [later](bool on) { later->on_meeting_toggle(on); };
  cb.on_enroll_voice = [later] { later->on_enroll_voice(); };
  cb.on_voice_list = [later] { later->on_voice_list(); };
  cb.on_voice_correct_last = [later] { later->on_voice_correct_last(); };
  cb.on_voice_export = [later] { later->on_voice_export(); };
  cb.on_voice_import = [later] { later->on_voice_import(); };
  cb.on_transcribe_file = [later] { later->on_transcribe_file(); };
  cb.on_bug_report = [later] { later->on_bug_report(); };
  cb.on_settings_open = [later] { later->open_settings_window(); };
  cb.on_exit = [this] { on_exit(); };
  cb.on_audio_devices_changed = [this] { on_audio_devices_changed(); };
  return cb;
}

void DelvaNookApp::on_language_change(const std::string& mode) {
  config_->update_and_save([&](Config& c) { c.language_mode = mode; });
  log_->info("language_mode -> {} (saved; takes effect with the next recogniser load)", mode);
}

// An empty device means the system default and is logged as "default", while device 3 is logged as
// "3". The choice is saved before the listener is touched, so a listener that fails to switch
// costs a warning but not the setting.
void DelvaNookApp::on_audio_device_change(std::optional<int> device) {
  config_->update_and_save([&](Config& c) { c.set_audio_device(device); });
  log_->info("audio input -> {} (saved; takes effect at the next start)",
             device ? std::to_string(*device) : std::string("default"));
  if (auto listener = context_->wakeword_listener()) {
    try {
      listener->set_device(device);
      // A running listener is stopped and started again so that it listens on the new device. One
      // that is not running just keeps the device for later and is not started by this change.
      if (listener->is_running()) {
        listener->stop();
        listener->start({"zapis"}, false);
      }
    } catch (const std::exception& e) {
      log_->warn("wake-word listener device change failed: {}", e.what());
    }
  }
}

void DelvaNookApp::on_audio_devices_changed() {
  log_->info("audio device list changed");
  // Without a wake-word listener there is nothing to tell, and the event is just logged. An
  // exception from the listener ends here as a warning and does not reach the tray.
  if (auto listener = context_->wakeword_listener()) {
    try {
      listener->on_devices_changed();
    } catch (const std::exception& e) {
      log_->warn("wakeword listener on_devices_changed failed: {}", e.what());
    }
  }
}

}  // namespace delvanook
