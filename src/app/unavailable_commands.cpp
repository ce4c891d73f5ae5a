/*
 * Answers tray commands that have no component behind them: each logs a warning with the command's
 * name and starts nothing. The meeting toggle also corrects the tray.
 */
#include "app/unavailable_commands.h"

namespace delvanook {

void UnavailableCommands::not_available(const char* command) {
  log_->warn("{}: not available in this build yet", command);
}

void UnavailableCommands::on_meeting_toggle(bool on) {
  not_available("meeting recording");
  // Nothing was started: take the check mark back.
  if (Tray* tray = context_.tray(); on && tray) tray->update_meeting_state(false);
}

void UnavailableCommands::on_enroll_voice() { not_available("voice enrolment"); }
void UnavailableCommands::on_voice_list() { not_available("voice list"); }
void UnavailableCommands::on_voice_correct_last() { not_available("meeting speaker correction"); }
void UnavailableCommands::on_voice_export() { not_available("voice export"); }
void UnavailableCommands::on_voice_import() { not_available("voice import"); }
void UnavailableCommands::on_transcribe_file() { not_available("file transcription"); }

}  // namespace delvanook
